// Text layout: the auto-fit of 25 words in a 300 × 200 ellipse (the size search, each probe
// breaking the text along the balloon's outline), 60 Japanese characters in vertical columns, and
// 200 words at a fixed width. Pango lays out the same texts in the same faces in the same run as
// the yardstick: one layout at one size with greedy wrapping, which is all it does; the balloon
// fitting has no counterpart there.

#include "renderer/fonts/font_system.hpp"
#include "renderer/text/text_layout.hpp"

#include <benchmark/benchmark.h>
#include <pango/pangoft2.h>

#include <memory>
#include <string>

namespace {

using namespace tovana::renderer;

constexpr const char* kTwentyFiveWords =
    "We should have left the city before the storm came in, but nobody listened to me and now "
    "the bridge is gone and we are stuck here tonight.";

constexpr const char* kSixtyJapanese =
    "今日は朝から雨が降っていたので、私たちは駅の近くの喫茶店で友達を待ちながら、"
    "古い写真を見て昔の話をしました。また会おう。";

// Because 7 and 24 are coprime, each run of 24 words uses every word once; i = 3 picks index 21,
// "every". Words are separated by single spaces, with none at either end.
std::string two_hundred_words() {
  static const char* const kWords[] = {"the",     "quick", "brown",  "fox",   "jumps",  "over",
                                       "a",       "lazy",  "dog",    "while", "nobody", "watches",
                                       "them",    "from",  "across", "river", "under",  "bright",
                                       "morning", "light", "and",    "every", "second", "counts"};
  std::string text;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ' ';
    text += kWords[(i * 7) % 24];
  }
  return text;
}

struct Faces {
  // Members initialise in declaration order, so system exists before latin and cjk query it.
  std::unique_ptr<FontSystem> system = FontSystem::with_set(FontSet::builtin(), std::nullopt);
  Font latin = *system->query_family("DejaVu Sans");
  Font cjk = *system->query_family("Source Han Sans CN");
};

// Built on the first call and shared by all benchmarks, so face loading is not timed.
Faces& faces() {
  static Faces f;
  return f;
}

void BM_AutoFitInEllipse(benchmark::State& state) {
  layout::TextLayout l;
  l.font = &faces().latin;
  // The balloon's size matches max_width and max_height, so the outline, not the box, limits each
  // line.
  l.balloon = layout::ComicBalloon{{}, 300, 200};
  l.inset = 6;
  l.max_width = 300;
  l.max_height = 200;
  // min_font_size and max_font_size bound the size search.
  l.min_font_size = 4;
  l.max_font_size = 300;
  l.line_height = 1.2f;
  l.alignment = layout::TextAlignment::kCenter;
  float size = 0;
  for (auto _ : state) {
    auto run = l.run(kTwentyFiveWords);
    size = run->font_size;
    benchmark::DoNotOptimize(run);
  }
  // Reports the size found by the last pass, which every pass repeats.
  state.counters["font_size"] = size;
}
BENCHMARK(BM_AutoFitInEllipse)->Unit(benchmark::kMicrosecond);

// One probe of the search above: the same balloon at one size, for comparison with Pango's one
// layout of the same words.
void BM_EllipseAtOneSize(benchmark::State& state) {
  layout::TextLayout l;
  l.font = &faces().latin;
  l.balloon = layout::ComicBalloon{{}, 300, 200};
  l.inset = 6;
  l.max_width = 300;
  l.max_height = 200;
  // A fixed size with no size bounds gives one probe instead of a search.
  l.font_size = 20;
  l.line_height = 1.2f;
  l.alignment = layout::TextAlignment::kCenter;
  for (auto _ : state) {
    auto run = l.run(kTwentyFiveWords);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_EllipseAtOneSize)->Unit(benchmark::kMicrosecond);

void BM_VerticalJapanese(benchmark::State& state) {
  layout::TextLayout l;
  l.font = &faces().cjk;
  l.font_size = 24;
  l.max_height = 300;
  // max_height bounds each vertical column at 300.
  l.vertical = true;
  l.cjk_marks = true;
  l.center_punctuation = true;
  for (auto _ : state) {
    auto run = l.run(kSixtyJapanese);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_VerticalJapanese)->Unit(benchmark::kMicrosecond);

void BM_TwoHundredWordsAtFixedWidth(benchmark::State& state) {
  const std::string text = two_hundred_words();
  layout::TextLayout l;
  l.font = &faces().latin;
  l.font_size = 16;
  // With no max_height set, only the 600 width constrains this layout.
  l.max_width = 600;
  for (auto _ : state) {
    auto run = l.run(text);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_TwoHundredWordsAtFixedWidth)->Unit(benchmark::kMicrosecond);

// ---- Pango ----

struct PangoSetup {
  PangoFontMap* map = pango_ft2_font_map_new();
  PangoContext* context = pango_font_map_create_context(map);
  // Releases the context before the map that created it.
  ~PangoSetup() {
    g_object_unref(context);
    g_object_unref(map);
  }
};

// A fresh layout is made per call, as the benchmarks time one whole layout. Width and height are
// in pixels, and 0 leaves that limit unset.
void pango_layout_once(PangoContext* context, const char* text, const char* font, int width,
                       int height) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  // Breaks at word boundaries and falls back to character breaks for a word longer than the width.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  if (width > 0) pango_layout_set_width(layout, width * PANGO_SCALE);
  if (height > 0) pango_layout_set_height(layout, height * PANGO_SCALE);
  pango_layout_set_text(layout, text, -1);
  PangoRectangle ink, logical;
  // Asking for the extents forces Pango to do the layout.
  pango_layout_get_extents(layout, &ink, &logical);
  benchmark::DoNotOptimize(ink);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

void BM_PangoTwentyFiveWordsAtOneSize(benchmark::State& state) {
  PangoSetup pango;
  for (auto _ : state)
    pango_layout_once(pango.context, kTwentyFiveWords, "DejaVu Sans 20px", 300, 0);
}
BENCHMARK(BM_PangoTwentyFiveWordsAtOneSize)->Unit(benchmark::kMicrosecond);

void BM_PangoVerticalJapanese(benchmark::State& state) {
  PangoSetup pango;
  // East gravity with a strong hint rotates the glyphs for vertical text.
  pango_context_set_base_gravity(pango.context, PANGO_GRAVITY_EAST);
  pango_context_set_gravity_hint(pango.context, PANGO_GRAVITY_HINT_STRONG);
  for (auto _ : state)
    pango_layout_once(pango.context, kSixtyJapanese, "Noto Sans CJK SC Bold 24px", 300, 0);
}
BENCHMARK(BM_PangoVerticalJapanese)->Unit(benchmark::kMicrosecond);

void BM_PangoTwoHundredWordsAtFixedWidth(benchmark::State& state) {
  const std::string text = two_hundred_words();
  PangoSetup pango;
  for (auto _ : state)
    pango_layout_once(pango.context, text.c_str(), "DejaVu Sans 16px", 600, 0);
}
BENCHMARK(BM_PangoTwoHundredWordsAtFixedWidth)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
