/*
 * Checks the lettering stage: the style derived from the grey page, cut_away's choice of side, the
 * Placer's balloon margins and obstacles, and letter end to end through Fixture, whose services
 * record every source-text request and answer every column-lettering request with one preset
 * value.
 */
#include "page/typeset.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tovana::page::typeset {
namespace {

using scene::EntityId;
using testing::grey_page;
using testing::paint;
using testing::rect_polygon;
using testing::rgb_page;

// size is floor(min(h / 2, 90)) raised to 14: 20 gives 10 so 14, 41 gives 20.5 so 20, 181 gives
// 90.5 so 90, and 29.9 gives 14.95, which floors to 14 before the lower bound applies.
TEST(Typography, SizeIsHalfTheBoxHeightFrom14To90) {
  const Grey8 grey = grey_page(100, 400);
  for (const auto& [height, size] : std::vector<std::pair<float, float>>{
           {20, 14}, {300, 90}, {41, 20}, {181, 90}, {29.9f, 14}}) {
    SCOPED_TRACE(height);
    EXPECT_EQ(typography(grey, {0, 0, 50, height}, true, "f", 400).size, size);
  }
}

// The left half averages 109 and the right 110; only a mean strictly below 110 counts as dark, so
// the two boxes straddle the threshold.
TEST(Typography, ColoursFollowTheGround) {
  Grey8 grey = grey_page(100, 100, 255);
  paint(grey, 0, 0, 50, 100, 109);
  paint(grey, 50, 0, 100, 100, 110);
  const scene::Rgba white{255, 255, 255, 255}, black{0, 0, 0, 255};

  const Typography dark = typography(grey, {0, 0, 50, 40}, true, "Comic", 700);
  EXPECT_EQ(dark.color, white);
  EXPECT_EQ(dark.stroke_color, black);
  const Typography light = typography(grey, {50, 0, 100, 40}, true, "Comic", 700);
  EXPECT_EQ(light.color, black);
  EXPECT_EQ(light.stroke_color, std::nullopt);
  EXPECT_EQ(typography(grey, {50, 0, 100, 40}, false, "Comic", 700).stroke_color, white);
  // Off the page: no pixels, the light rules.
  const Typography off = typography(grey, {200, 200, 300, 240}, false, "Comic", 700);
  // x1 is clipped to the width 100, which is below x0 200, so no pixel is averaged and the ground
  // is not dark.
  EXPECT_EQ(off.color, black);
  EXPECT_EQ(off.stroke_color, white);

  EXPECT_EQ(dark.preferred_font, "Comic");
  EXPECT_EQ(dark.font_weight, 700);
  EXPECT_EQ(dark.line_height, 1.15f);
  EXPECT_EQ(dark.alignment, scene::TextAlignment::Center);
  EXPECT_EQ(dark.writing_mode, scene::WritingMode::Horizontal);
  EXPECT_TRUE(dark.auto_fit);
  EXPECT_EQ(dark.stroke_width, std::nullopt);
  EXPECT_EQ(dark.letter_spacing, std::nullopt);
  EXPECT_EQ(dark.font_style, std::nullopt);
}

TEST(CutAway, Cases) {
  const Box w{0, 0, 100, 100};
  // The smaller right edge, 100, is not above the larger left edge, 100, so the boxes do not
  // overlap.
  EXPECT_EQ(cut_away(w, {100, 0, 150, 100}, {40, 40, 60, 60}), w);  // touching
  // Below keeps 100 x 90, right of it 60 x 100.
  EXPECT_EQ(cut_away(w, {20, 0, 40, 10}, {50, 40, 60, 60}), (Box{0, 10, 100, 100}));
  EXPECT_EQ(cut_away(w, {20, 0, 40, 100}, {50, 40, 60, 60}), (Box{40, 0, 100, 100}));
  // Left and above keep the same area: the later (above) wins; so do left and below.
  EXPECT_EQ(cut_away(w, {50, 50, 120, 120}, {0, 0, 10, 10}), (Box{0, 0, 100, 50}));
  EXPECT_EQ(cut_away(w, {50, 0, 120, 50}, {0, 60, 10, 70}), (Box{0, 50, 100, 100}));
  // Every side of the obstacle {30..70} cuts into keep {20..80}, so no candidate holds it and the
  // result is empty.
  EXPECT_EQ(cut_away(w, {30, 30, 70, 70}, {20, 20, 80, 80}), std::nullopt);
}

TEST(Placer, StaysInsideTheBalloonAndClearOfOthers) {
  const std::vector<Polygon> bubbles = {rect_polygon(0, 0, 200, 100)};
  const std::vector<LayoutText> texts = {
      {0, {80, 40, 120, 60}, false},
      {{}, {150, 10, 190, 90}, false},
  };
  // With the 200 x 100 balloon the first box grows to {30, 15, 170, 85}; the second text's area
  // overlaps it, and only the left cut, up to x 150, still holds the first text.
  Placer placer(texts);
  // Reaches to 15% inside the balloon, then gives way to the free text on its right.
  EXPECT_EQ(placer.place(texts[0], bubbles),
            (Box{0.15f * 200, 0.15f * 100, 150, 100 - 0.15f * 100}));
  // A text that cannot be kept clear of an earlier box gets its own area.
  const LayoutText inner{{}, {100, 30, 130, 70}, false};
  // No side of the first text's area holds inner, so that blocked cut is skipped; the placed box
  // {30, 15, 150, 85} cannot be cut away either, so place falls back to inner's own area.
  EXPECT_EQ(placer.place(inner, bubbles), inner.area);
  EXPECT_EQ(placer.placed().size(), 2u);
  // Never nearer than 6% to the balloon's edge.
  Placer wide(std::span<const LayoutText>{});
  // The area reaches past the balloon, so every edge stops at the 6% margin: {12, 6, 188, 94};
  // with no texts nothing is blocked.
  EXPECT_EQ(wide.place({0, {-10, -10, 210, 110}, false}, bubbles),
            (Box{0.06f * 200, 0.06f * 100, 200 - 0.06f * 200, 100 - 0.06f * 100}));
}

using Settings = std::vector<int>;

// add grows entities, regions and translations together, so a region's index is its position in
// all three; columns, letter_sfx, failing and lettering decide what run's services answer.
struct Fixture {
  Rgb8 page = rgb_page(600, 400);
  PageLayout layout;
  std::vector<EntityId> entities;
  std::vector<clean::Region> regions;
  std::vector<std::vector<Translated<EntityId>>> translations;
  std::set<std::uint64_t> columns;
  bool letter_sfx = true;
  std::map<EntityId, std::string> sources;
  std::vector<EntityId> asked;
  std::optional<EntityId> failing;
  std::optional<ColumnLettering<Settings>> lettering;

  // A region at `area` with n translations.
  EntityId add(const Box& area, int n, bool leave = false, bool manual = false,
               std::optional<std::string> kind = {}) {
    const std::uint64_t index = entities.size();
    entities.push_back(EntityId::create());
    regions.push_back({std::move(kind), index, area, leave, manual, true});
    std::vector<Translated<EntityId>> ts;
    for (int i = 0; i < n; ++i)
      ts.push_back({std::string(1, char('a' + i)), EntityId::create()});
    translations.push_back(std::move(ts));
    return entities.back();
  }

  scene::Result<LetterOutput<Settings>> run() {
    LetterServices<Settings> services;
    // Records each requested entity, fails for the one in `failing`, and otherwise returns the
    // stored text, an empty one for an entity never set.
    services.source_text = [this](const EntityId& id) -> scene::Result<std::string> {
      asked.push_back(id);
      if (failing == id) return tl::make_unexpected(scene::Error::invalid("unreadable"));
      return sources[id];
    };
    services.as_set = [this](const Grey8&, const EntityId&, const Box&, std::string_view,
                             std::string_view, scene::Origin,
                             std::span<const Box>) { return lettering; };
    const LetterInputs in{page,    layout, entities, regions,   translations,
                          columns, "Font", 700,      letter_sfx};
    return letter(in, services);
  }
};

// Region 0 matches text 0 and gets one placement per translation, both sharing the text's area
// since no other text overlaps it; region 2 is left alone, so it is reserved but neither placed
// nor asked for its source.
TEST(Letter, MatchesTextsToRegionsAndReportsTheRest) {
  Fixture f;
  f.layout.texts = {{{}, {10, 10, 110, 50}, false},
                    {{}, {300, 10, 400, 50}, false},
                    {{}, {10, 200, 110, 240}, false}};
  f.add({10, 10, 110, 50}, 2);           // lettered twice over
  f.add({300, 10, 388.9f, 50}, 1);       // IoU just under 0.9
  f.add({10, 200, 110, 240}, 1, true);   // left alone: reserved, not lettered
  f.add({500, 300, 550, 350}, 1, true);  // unmatched but left alone
  const auto out = f.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->placements.size(), 2u);
  EXPECT_EQ(out->placements[0].translation, f.translations[0][0].id);
  EXPECT_EQ(out->placements[1].translation, f.translations[0][1].id);
  EXPECT_EQ(out->placements[0].box, (Box{10, 10, 110, 50}));
  EXPECT_EQ(out->placements[0].typography,
            typography(to_grey(f.page), {10, 10, 110, 50}, false, "Font", 700));
  // Region 1 has IoU 88.9 x 40 / (100 x 40) = 0.889 with text 1, so it matches nothing and is
  // reported; region 3 matches nothing either but is left alone, so it is not.
  EXPECT_EQ(out->unplaced, (std::vector<EntityId>{f.translations[1][0].id}));
  EXPECT_EQ(f.asked, (std::vector<EntityId>{f.entities[0]}));
}

TEST(Letter, LeftAloneRegionReservesItsBox) {
  // Two balloons that overlap: the box of the first reaches into the second's, and the second
  // gives way to it only when the first was placed.
  for (const int first_translations : {1, 0}) {
    SCOPED_TRACE(first_translations);
    Fixture f;
    f.layout.bubbles = {rect_polygon(0, 0, 300, 200), rect_polygon(200, 0, 500, 200)};
    f.layout.texts = {{0, {100, 80, 140, 120}, false}, {1, {360, 80, 400, 120}, false}};
    f.add({100, 80, 140, 120}, first_translations, true);
    f.add({360, 80, 400, 120}, 1);
    const auto out = f.run();
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->placements.size(), 1u);
    EXPECT_EQ(out->placements[0].translation, f.translations[1][0].id);
    // Box 0 reaches x 300 - 45 = 255 and box 1 starts at 200 + 45 = 245; once box 0 is reserved,
    // only the cut from 255 still holds text 1. With no translations, region 0 never reaches
    // place, so 245 stays.
    EXPECT_FLOAT_EQ(out->placements[0].box.x0, first_translations ? 255 : 245);
    EXPECT_TRUE(out->unplaced.empty());
  }
}

TEST(Letter, SoundEffects) {
  // A sound effect on a busy ground, and one on plain paper.
  Fixture base;
  for (std::uint32_t x = 0; x < 600; x += 4)
    paint(base.page, x, 0, x + 2, 200, 0);
  base.layout.texts = {{{}, {10, 10, 110, 50}, true}, {{}, {300, 250, 400, 290}, true}};
  struct Case {
    const char* name;
    bool letter_sfx;
    bool manual;
    bool column;
    std::size_t placed;
  };
  // The counts expect the striped box not to count as plain ground and the blank one to count:
  // off, both are kept as drawn; on, only the plain one, unless region 0 is a column region;
  // manual regions always.
  for (const Case& c : {Case{"kept as drawn", false, false, false, 0},
                        Case{"lettered where plain", true, false, false, 1},
                        Case{"lettered as columns", true, false, true, 2},
                        Case{"manual regions always", false, true, false, 2}}) {
    SCOPED_TRACE(c.name);
    Fixture f = base;
    f.letter_sfx = c.letter_sfx;
    f.add({10, 10, 110, 50}, 1, false, c.manual, "sfx");
    f.add({300, 250, 400, 290}, 1, false, c.manual, "sfx");
    if (c.column) f.columns = {0};
    const auto out = f.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->placements.size(), c.placed);
    EXPECT_TRUE(out->unplaced.empty());
  }
}

TEST(Letter, ColumnLetteringAndErrors) {
  Fixture f;
  f.layout.texts = {{{}, {10, 10, 110, 50}, false}};
  f.add({10, 10, 110, 50}, 2);
  scene::Typography set_style;
  set_style.size = 33;
  set_style.writing_mode = scene::WritingMode::Vertical;
  set_style.extensions = {{"dev.tovana.x", "y"}};
  f.lettering = ColumnLettering<Settings>{set_style, Settings{1, 2}};
  auto out = f.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->placements.size(), 2u);
  EXPECT_EQ(out->placements[1].typography, Typography::from_scene(set_style));
  EXPECT_EQ(out->placements[1].typography.size, 33.0f);
  ASSERT_EQ(out->column_settings.size(), 1u);
  EXPECT_EQ(out->column_settings[0].first, f.translations[0][0].id);
  EXPECT_EQ(out->column_settings[0].second, (Settings{1, 2}));

  // A failing source_text ends letter with that error, and no output is returned.
  f.failing = f.entities[0];
  out = f.run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), scene::Error::invalid("unreadable").message());
}

}  // namespace
}  // namespace tovana::page::typeset
