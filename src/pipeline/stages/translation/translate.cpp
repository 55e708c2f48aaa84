// GCC 12 takes the inactive alternative of a copied origin for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/translation/translate.hpp"

#include "base/try.hpp"
#include "page/inputs.hpp"
#include "page/text.hpp"
#include "pipeline/context/context_text.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "pipeline/stages/detection/page_registration.hpp"
#include "pipeline/stages/reading/read_png.hpp"
#include "pipeline/stages/translation/skip_rules.hpp"
#include "runtime/thread_pool.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovana::pipeline::stages::service::translate {
namespace {

// The longer side of the page image sent with a translation.
constexpr std::uint32_t kImageSide = 768;

// Blank means empty after unicode_text::trim, so an empty string is blank as well.
bool blank(std::string_view text) {
  return unicode_text::trim(text).empty();
}

// An unsigned decimal of at most 64 bits with one optional leading "+".
std::optional<std::uint64_t> id_of(std::string_view text) {
  // The plus sign is dropped before the emptiness test, so "+" alone gives nullopt, while "+7"
  // gives 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would carry the value past the 64-bit maximum: at value
    // 1844674407370955161, digit 6 fails because (max − 6) / 10 is 1844674407370955160, while
    // digit 5 passes and yields exactly the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The translations of one page's layers in `language` that are not blank, untrimmed.
std::vector<std::string> page_translations(const scene::Snapshot& snapshot,
                                           const scene::EntityId& page,
                                           const scene::LanguageTag& language) {
  std::vector<std::string> found;
  auto ref = snapshot.page(page);
  // A missing page, text group or layer list gives an empty list rather than an error, so a page
  // with no edition contributes no context.
  if (!ref) return found;
  auto group = ref->text_group(language);
  if (!group || !*group) return found;
  auto layers = (*group)->text_layers();
  if (!layers) return found;
  for (const scene::TextLayerRef& layer : *layers) {
    auto translation = layer.translation();
    // Layers without a translation are passed over; no placeholder keeps their position.
    if (!translation || !*translation) continue;
    if (blank((*translation)->text.value)) continue;
    // The untrimmed text is kept, so the context sent to the service keeps the layer's own
    // spacing.
    found.push_back((*translation)->text.value);
  }
  return found;
}

}  // namespace

tl::expected<std::vector<Line>, ErrorChain> lines(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& page,
                                                  const scene::LanguageTag& edition,
                                                  const StageInput& input) {
  // The layer map is built once, so each content finds its layer in the edition without walking
  // the text group again.
  const auto layers = edition_layers(snapshot, page, edition);
  std::vector<Line> found;
  const auto below = TRY(snapshot.descendants(page));
  for (const scene::EntityId& entity : below) {
    // Entities below the page that are not text contents are skipped before the scope test, which
    // may read a relation.
    const auto content = TRY(snapshot.component<scene::TextContent>(entity));
    if (!content) continue;
    const bool covered = TRY(translation::covers(input, entity));
    if (!covered) continue;
    const auto source = TRY(snapshot.component<scene::SourceText>(entity));
    if (!source) continue;
    // The trimmed view points into the component's string, so it is copied into a std::string
    // before the component goes out of scope.
    const std::string_view text = unicode_text::trim(source->text.value);
    if (text.empty()) continue;
    std::optional<scene::EntityId> layer;
    // A content with no layer in the edition gets nullopt, and write later makes its layer.
    if (const auto at = layers.find(entity); at != layers.end()) layer = at->second;
    // The current translation is always nullopt here, so the stage never sends a present
    // translation.
    found.emplace_back(std::string(text), std::nullopt, entity, layer);
  }
  return found;
}

std::map<scene::EntityId, scene::EntityId> edition_layers(const scene::Snapshot& snapshot,
                                                          const scene::EntityId& page,
                                                          const scene::LanguageTag& language) {
  std::map<scene::EntityId, scene::EntityId> out;
  auto ref = snapshot.page(page);
  if (!ref) return out;
  auto group = ref->text_group(language);
  if (!group || !*group) return out;
  auto layers = (*group)->text_layers();
  if (!layers) return out;
  for (const scene::TextLayerRef& layer : *layers) {
    auto content = layer.content();
    if (!content) continue;
    // emplace leaves an existing key untouched: a second layer of the same content is ignored.
    out.emplace(content->id(), layer.id());  // the first layer of a content wins
  }
  return out;
}

tl::expected<scene::EntityId, ErrorChain> edition_layer(scene::Edit& edit,
                                                        const scene::Snapshot& snapshot,
                                                        const scene::EntityId& page,
                                                        const scene::LanguageTag& language,
                                                        const scene::EntityId& content,
                                                        const scene::Generation& generation) {
  const scene::TextLayout layout{scene::Origin::generated(generation), scene::TextLayoutKind::Point,
                                 std::nullopt};
  // The new layer is appended at the end of the edition's text group.
  const scene::EntityId layer =
      TRY(edit.add_text_layer(page, language, scene::Position::Last{}, content, layout));
  const auto recognized = TRY(snapshot.relation_from(scene::semantics::kRecognizedFrom, content));
  if (!recognized) return layer;
  const scene::EntityId region = recognized->value().target;
  // When the region lies inside several balloons, the first relation in the returned order is
  // used.
  const auto inside = snapshot.relations_from_as(scene::semantics::kInside, region);
  if (!inside.empty()) {
    const scene::EntityId balloon = (*inside.begin()).value().target;
    TRY(edit.add_relation(scene::semantics::kFlowsIn.kind(), layer, balloon));
  } else {
    TRY(edit.add_relation(scene::semantics::kFitsTo.kind(), layer, region));
  }
  return layer;
}

std::vector<std::string> previous_translations(
    const scene::Snapshot& snapshot, const scene::EntityId& page,
    const scene::LanguageTag& language, const std::vector<std::vector<std::string>>& earlier) {
  // Pages are collected nearest first and reversed at the end, so the output puts the farther page
  // first.
  std::vector<std::vector<std::string>> held;  // nearest first
  const std::vector<scene::EntityId>& order = snapshot.state().page_order();
  const auto at = std::find(order.begin(), order.end(), page);
  // A page missing from the page order gets no context at all, not even from earlier.
  if (at == order.end()) return {};
  // Walks back from the page and stops after two pages with translations. With order A, B, C, D,
  // page D and B empty, it visits C, B and A, and the output is A's lines followed by C's.
  for (auto it = at; it != order.begin() && held.size() < 2;) {
    --it;
    auto texts = page_translations(snapshot, *it, language);
    if (!texts.empty()) held.push_back(std::move(texts));
  }
  // Lists from earlier are used only to fill the remaining places, latest first. A list qualifies
  // when any of its strings is non-blank, and it is then pushed whole, including its blank
  // strings.
  for (auto it = earlier.rbegin(); it != earlier.rend() && held.size() < 2; ++it) {
    if (std::any_of(it->begin(), it->end(), [](const std::string& t) { return !blank(t); })) {
      held.push_back(*it);
    }
  }
  std::vector<std::string> out;
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    out.insert(out.end(), it->begin(), it->end());
  return out;
}

std::vector<std::optional<std::string>> matched(std::size_t count,
                                                const std::vector<cloud::TranslatedLine>& answer,
                                                std::string_view target) {
  // Each of the count slots starts empty, so a line the answer leaves out stays nullopt.
  std::vector<std::optional<std::string>> out(count);
  for (const cloud::TranslatedLine& entry : answer) {
    const auto id = id_of(entry.id);
    // Ids are 1-based: id 3 fills slot 2, and with count 2, id 3 is dropped.
    if (!id || *id == 0 || *id > count) continue;
    std::string text = page::text::lettered_case(target, unicode_text::trim(entry.translation));
    // Text that is empty after trimming and casing keeps the slot's earlier value. A later
    // non-empty entry for the same id overwrites it.
    if (text.empty()) continue;
    out[*id - 1] = std::move(text);
  }
  return out;
}

runtime::Task<tl::expected<Translations, ErrorChain>> translate(
    scene::Snapshot snapshot, std::shared_ptr<TovanaContext> context, scene::EntityId page,
    scene::LanguageTag edition, std::vector<Line> lines, std::string model,
    std::shared_ptr<const resize::AnyImage> image, std::uint32_t agreed, bool one_line,
    bool resume) {
  // With no lines, nothing is awaited and the requested model comes back unchanged with no texts.
  if (lines.empty()) co_return Translations(std::move(model), {});
  const std::string target = edition.text();

  cloud::TranslateCall call;
  const context::TermMap terms = co_await context::project_glossary(snapshot, target);
  for (const auto& [source, translation] : terms)
    call.request.glossary.push_back(cloud::GlossaryTerm{source, translation});
  call.request.context = previous_translations(snapshot, page, edition, context->earlier_pages());
  call.request.notes = context::translator_context(snapshot);
  // Lines are numbered from 1 as decimal strings, the same form that matched parses back into
  // slots.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    call.request.lines.push_back(cloud::TranslateLine{std::to_string(i + 1), lines[i].source,
                                                      lines[i].current, std::nullopt});
  }

  // Masking, scaling and encoding a whole page is processor work.
  // The job owns its inputs: it runs to its end even when this task is cancelled.
  auto image_job = [snapshot, page,
                    image]() -> tl::expected<std::vector<std::uint8_t>, ErrorChain> {
    // The job works on its own copies of the snapshot and the image pointer, so nothing it reads
    // belongs to the suspended coroutine.
    auto masked = mask::masked(snapshot, page, image);
    if (!masked) return tl::make_unexpected(ErrorChain(masked.error()));
    // The masked page is scaled to at most kImageSide on its longer side before PNG encoding.
    return pipeline::read::png(page::inputs::fit(**masked, kImageSide));
  };
  // The image work runs through runtime::compute, off the coroutine's thread. An error from
  // masking or encoding ends the call before the service is contacted.
  auto png = co_await runtime::compute(image_job);
  if (!png) co_return tl::make_unexpected(std::move(png).error());
  call.page_png = std::move(*png);

  call.model = model;
  call.source_lang = pipeline::read::source_language(snapshot);
  call.target_lang = target;
  call.line_scope = one_line;
  call.agree = agreed;
  call.resume = resume;
  auto answer = co_await detect::send_for_page(context, &cloud::Client::translate, std::move(call),
                                               page, snapshot, image);
  if (!answer) co_return tl::make_unexpected(std::move(answer).error());
  // Answers are matched against the number of lines sent, so extra ids in the answer are dropped.
  std::vector<std::optional<std::string>> texts = matched(lines.size(), answer->lines, target);
  co_return Translations(std::move(answer->model), std::move(texts));
}

tl::expected<void, ErrorChain> write(scene::Edit& edit, const scene::Snapshot& snapshot,
                                     const scene::EntityId& page, const scene::LanguageTag& edition,
                                     const std::vector<Line>& lines,
                                     const std::vector<std::optional<std::string>>& translations,
                                     const scene::Generation& generation) {
  // A user edit is refused before anything is written, so a failed write leaves the edit
  // untouched.
  if (!edit.is_pipeline()) {
    return tl::make_unexpected(ErrorChain("only a pipeline edit replaces what is there"));
  }
  // Only the shorter of the two lists is walked, so surplus lines or translations are ignored.
  const std::size_t n = std::min(lines.size(), translations.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A line with no translation keeps whatever its layer holds.
    if (!translations[i]) continue;
    std::optional<scene::EntityId> layer = lines[i].layer;
    if (!layer) {
      // A line without a layer gets one made in the same edit, so the layer and its translation
      // are committed together.
      auto made = TRY(edition_layer(edit, snapshot, page, edition, lines[i].entity, generation));
      layer = made;
    }
    // A source the user changed meanwhile makes this translation outdated: the commit is refused.
    TRY(edit.observe<scene::SourceText>(lines[i].entity));
    TRY(edit.observe<scene::Translation>(*layer));
    // The value records the generation as its origin, which translation_model later reads back.
    const scene::Translation value{{*translations[i], scene::Origin::generated(generation)},
                                   edition};
    TRY(edit.replace(*layer, value));
  }
  return {};
}

scene::Generation generation(std::string model) {
  return scene::Generation{scene::ProducerId::create(kOcrProducer).value(), std::move(model),
                           std::nullopt};
}

std::optional<std::string> translation_model(const scene::Translation& translation) {
  // Only a generated origin with a detail yields a model; any other origin gives nullopt.
  const scene::Generation* by = translation.text.origin.generation();
  if (by == nullptr || !by->detail) return std::nullopt;
  return by->detail;
}

}  // namespace tovana::pipeline::stages::service::translate
