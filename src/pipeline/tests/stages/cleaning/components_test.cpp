// The pipeline's marks in the scene: their stored bytes, old revisions, and the functions over
// them (the mask signature, the webtoon's fit, the language queries, hand-drawn regions).

#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "pipeline/tests/scenes.hpp"
#include "scene/codec.hpp"
#include "webtoon/cutting.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tovana::pipeline {
namespace {

using Bytes = std::vector<std::uint8_t>;
using scene::EntityId;
using testing::eid;

// Encodes with a context that accepts every reference and checks the record's schema against the
// type's own. Only the payload bytes are returned for comparison.
template <class T>
Bytes payload_of(const T& value) {
  const scene::ComponentRecord record =
      scene::codec::encode(value, scene::ReferenceContext::accept_all()).value();
  EXPECT_EQ(record.schema(), T::kSchema);
  return Bytes(record.payload().begin(), record.payload().end());
}

// Decodes a record made from raw bytes, as a stored one would be.
template <class T>
scene::Result<T> decoded(std::uint32_t schema, Bytes payload) {
  const scene::ComponentRecord record =
      scene::ComponentRecord::create(schema, std::move(payload)).value();
  return scene::codec::decode<T>(record, scene::ReferenceContext::accept_all());
}

// A short text as the encoding stores it: its length, then its bytes.
Bytes text(std::string_view s) {
  // Only one length byte is written, so this helper holds only for texts shorter than 256 bytes.
  Bytes out(1 + s.size());
  out[0] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Payloads are pinned byte for byte. Any change to a type's field order or encoding fails here.
TEST(Components, StoreTheirFieldsByteForByte) {
  EXPECT_EQ(payload_of(script::CheckOrder{300, 2}), (Bytes{0x01, 0xFB, 0x2C, 0x01, 0x02}));
  EXPECT_EQ(
      payload_of(webtoon::Webtoon{800, {}, {1200, 900}}),
      (Bytes{0x01, 0xFB, 0x20, 0x03, 0x00, 0x02, 0xB0, 0x04, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00}));
  EXPECT_EQ(payload_of(webtoon::Webtoon{5, {{"a.png", 300}}, {}}),
            cat({{0x01, 0x05, 0x01, 0x01}, text("a.png"), {0xFB, 0x2C, 0x01, 0x00}}));
  EXPECT_EQ(payload_of(over::OverAllowance{0.2, "page"}),
            cat({{0x01, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xC9, 0x3F}, text("page")}));
  EXPECT_EQ(payload_of(blocked::ContentBlocked{"gore", false}),
            cat({{0x02}, text("gore"), {0x00}}));
  EXPECT_EQ(payload_of(segmented::Segmented{scene::Origin::user(), "1,2,3,4", "ab"}),
            cat({{0x01, 0x01, 0x00}, text("1,2,3,4"), text("ab")}));
  EXPECT_EQ(payload_of(to_retouch::ToRetouch{scene::Origin::user(), 1, 2, 300, 4}),
            (Bytes{0x01, 0x01, 0x00, 0x01, 0x02, 0xFB, 0x2C, 0x01, 0x04}));
  EXPECT_EQ(payload_of(script::FromScript{"ch1.txt", "2026-12-16"}),
            cat({{0x01}, text("ch1.txt"), text("2026-12-16")}));
  EXPECT_EQ(payload_of(script::NotPlaced{{{"hi", true}}}),
            cat({{0x01, 0x01, 0x01}, text("hi"), {0x01}}));
}

// A round trip through encode and decode gives back an equal value. This includes a ToRetouch
// field above the signed 32-bit range.
TEST(Components, ReadBackWhatTheyWrite) {
  const segmented::Segmented seg{scene::Origin::user(), "5,5,50,50", "00ff"};
  EXPECT_EQ(decoded<segmented::Segmented>(1, payload_of(seg)).value(), seg);
  const webtoon::Webtoon toon{1080, {{"01.jpg", 4000}, {"02.jpg", 3500}}, {1600, 1600, 4300}};
  EXPECT_EQ(decoded<webtoon::Webtoon>(1, payload_of(toon)).value(), toon);
  const script::NotPlaced lines{{{"one", false}, {"BOOM", true}}};
  EXPECT_EQ(decoded<script::NotPlaced>(1, payload_of(lines)).value(), lines);
  const to_retouch::ToRetouch area{scene::Origin::user(), 0, 7, 4'000'000'000u, 9};
  EXPECT_EQ(decoded<to_retouch::ToRetouch>(1, payload_of(area)).value(), area);
}

// The leading byte is the revision. Schema 1 reads a payload with no flag byte and sets refunded
// to true, while schema 2 reads the flag byte. Revision 3, schema 3 and a flag byte of 2 are each
// refused.
TEST(Components, ContentBlockedReadsItsFirstRevisionAsRefunded) {
  const blocked::ContentBlocked old =
      decoded<blocked::ContentBlocked>(1, cat({{0x01}, text("x")})).value();
  EXPECT_EQ(old, (blocked::ContentBlocked{"x", true}));
  const blocked::ContentBlocked used =
      decoded<blocked::ContentBlocked>(2, cat({{0x02}, text("x"), {0x00}})).value();
  EXPECT_FALSE(used.refunded);
  EXPECT_EQ(decoded<blocked::ContentBlocked>(2, cat({{0x03}, text("x"), {0x00}})).error().message(),
            "A deserialization error occured: Invalid revision `3` for type `ContentBlocked`");
  EXPECT_FALSE(decoded<blocked::ContentBlocked>(3, cat({{0x02}, text("x"), {0x00}})));
  EXPECT_FALSE(decoded<blocked::ContentBlocked>(2, cat({{0x02}, text("x"), {0x02}})));
}

TEST(Components, RefuseOtherRevisionsAndShortOrWideData) {
  // Each type checks its own leading revision. Nested values such as NotPlacedLine and
  // WebtoonSlice report their own type name in the error.
  const std::pair<scene::Result<bool>, const char*> revisions[] = {
      {decoded<segmented::Segmented>(1, {0x02}).map([](auto&&) { return true; }),
       "Invalid revision `2` for type `Segmented`"},
      {decoded<to_retouch::ToRetouch>(1, {0x00}).map([](auto&&) { return true; }),
       "Invalid revision `0` for type `ToRetouch`"},
      {decoded<script::FromScript>(1, {0x02}).map([](auto&&) { return true; }),
       "Invalid revision `2` for type `FromScript`"},
      {decoded<script::NotPlaced>(1, {0x01, 0x01, 0x02}).map([](auto&&) { return true; }),
       "Invalid revision `2` for type `NotPlacedLine`"},
      {decoded<script::CheckOrder>(1, {0x05}).map([](auto&&) { return true; }),
       "Invalid revision `5` for type `CheckOrder`"},
      {decoded<over::OverAllowance>(1, {0x02}).map([](auto&&) { return true; }),
       "Invalid revision `2` for type `OverAllowance`"},
      {decoded<webtoon::Webtoon>(1, {0x02}).map([](auto&&) { return true; }),
       "Invalid revision `2` for type `Webtoon`"},
      {decoded<webtoon::Webtoon>(1, {0x01, 0x00, 0x01, 0x09}).map([](auto&&) { return true; }),
       "Invalid revision `9` for type `WebtoonSlice`"},
  };
  for (const auto& [result, message] : revisions) {
    ASSERT_FALSE(result) << message;
    // Every decoding error carries this fixed prefix before the type's own message.
    EXPECT_EQ(result.error().message(), std::string("A deserialization error occured: ") + message);
  }
  // A count that does not fit 32 bits, and a list that promises more than follows.
  EXPECT_FALSE(decoded<script::CheckOrder>(
      1, {0x01, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_TRUE(decoded<script::CheckOrder>(1, {0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
  EXPECT_FALSE(decoded<webtoon::Webtoon>(1, {0x01, 0x00, 0x00, 0xFB, 0xFF, 0xFF}));
  // Every cut of a whole payload fails to read, never more.
  const Bytes whole = payload_of(webtoon::Webtoon{9, {{"s", 3}}, {1, 2}});
  // Every prefix shorter than the whole payload, the empty one included, must fail to decode. So
  // no trailing field may be left out.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decoded<webtoon::Webtoon>(1, Bytes(whole.begin(), whole.begin() + n))) << n;
  }
}

TEST(Components, ARecordCarryingReferencesIsRefused) {
  // Even with a context that accepts every reference, a record holding one is refused for this
  // type.
  const scene::ComponentRecord record =
      scene::ComponentRecord::create(1, payload_of(script::CheckOrder{1, 1}), {eid(1)}).value();
  EXPECT_FALSE(
      scene::codec::decode<script::CheckOrder>(record, scene::ReferenceContext::accept_all()));
}

TEST(Components, CopiesShareNothing) {
  // The copy's lines are changed after copying, and the original must keep its own text.
  script::NotPlaced a{{{"x", false}}};
  script::NotPlaced b = a;
  b.lines[0].text = "y";
  EXPECT_EQ(a.lines[0].text, "x");
}

TEST(Webtoon, SlicesFitOnlyThePagesTheStripWasCutInto) {
  const webtoon::Webtoon toon{800, {}, {1200, 900}};
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The page count must equal the number of heights. Each page needs the strip's width of 800 and
  // the matching height in order. An empty webtoon fits an empty page list.
  EXPECT_TRUE(toon.slices_fit(Sizes{{800, 1200}, {800, 900}}));
  EXPECT_FALSE(toon.slices_fit(Sizes{{800, 1200}}));
  EXPECT_FALSE(toon.slices_fit(Sizes{{800, 1200}, {800, 900}, {800, 10}}));
  EXPECT_FALSE(toon.slices_fit(Sizes{{800, 1200}, {800, 901}}));
  EXPECT_FALSE(toon.slices_fit(Sizes{{801, 1200}, {800, 900}}));
  EXPECT_TRUE(webtoon::Webtoon{}.slices_fit(Sizes{}));
}

TEST(Webtoon, RowSharesAreTheCuttersOverRgbRows) {
  // The helper's form for RGB must give the same shares as the cutter called with three channels.
  // These 24 bytes at width 2 are four rows, one share per row.
  const std::vector<std::uint8_t> rgb(2 * 3 * 4, 255);
  EXPECT_EQ(webtoon::row_shares(rgb, 2), tovana::webtoon::row_shares(rgb, 2, 3));
  EXPECT_EQ(webtoon::row_shares(rgb, 2).size(), 4u);
}

class SceneComponents : public testing::SceneFixture {};

TEST_F(SceneComponents, TheWebtoonIsReadFromTheProjectOrAbsent) {
  EXPECT_FALSE(webtoon::webtoon(snap()));
  set_project(webtoon::Webtoon{800, {}, {1200}});
  EXPECT_EQ(webtoon::webtoon(snap())->heights, std::vector<std::uint32_t>{1200});
  // A project record that does not decode also reads as no webtoon, rather than as an error.
  scene_.state.set_project_component(scene::testing::key(webtoon::Webtoon::kKey),
                                     scene::ComponentRecord::create(1, {0x07}).value());
  EXPECT_FALSE(webtoon::webtoon(snap()));
}

TEST_F(SceneComponents, MaskSignatureSortsRoundedBoxes) {
  const EntityId page = scene_.page(eid(1));
  EXPECT_EQ(segmented::mask_signature(snap(), page).value(), "");
  add_mask(page, eid(2), 10, 20, 110, 220);
  const EntityId group = scene_.add(page, eid(3));
  add_mask(group, eid(4), 5, 5, 50, 50);
  // Another region kind, and a mask without geometry, are not masks.
  scene_.add(page, eid(5),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                        testing::box(0, 0, 9, 9)));
  // Masks nested under a group on the page are included, and text regions are not. The boxes are
  // joined with ";" in the order shown.
  EXPECT_EQ(segmented::mask_signature(snap(), page).value(), "10,20,110,220;5,5,50,50");

  const EntityId other = scene_.page(eid(10));
  add_mask(other, eid(11), 12.5, 13.5, -2.5, -0.4);
  // Each box is written as its minimum x and y, then its maximum x and y, each rounded half to
  // even. So 12.5, 13.5, -2.5 and -0.4 give "-2,-0,12,14", with the negative zero kept as "-0".
  EXPECT_EQ(segmented::mask_signature(snap(), other).value(), "-2,-0,12,14");
  // An id that is not a page is an error.
  EXPECT_FALSE(segmented::mask_signature(snap(), eid(99)));
}

TEST_F(SceneComponents, SegmentedAsMaskedFollowsTheMasks) {
  const EntityId page = scene_.page(eid(1));
  EXPECT_FALSE(segmented::segmented_as_masked(snap(), page).value());
  set(page, segmented::Segmented{scene::Origin::user(), "", "hash"});
  // A mark whose signature is empty matches a page with no masks. The image hash plays no part in
  // the check.
  EXPECT_TRUE(segmented::segmented_as_masked(snap(), page).value());
  add_mask(page, eid(2), 10, 20, 110, 220);
  // Adding a mask changes the page's signature, so the old mark stops matching until it is
  // rewritten with the new signature.
  EXPECT_FALSE(segmented::segmented_as_masked(snap(), page).value());
  set(page, segmented::Segmented{scene::Origin::user(), "10,20,110,220", "other"});
  EXPECT_TRUE(segmented::segmented_as_masked(snap(), page).value());
  // A stored mark that does not read is the caller's failure.
  scene_.state.set_entity_component(page, scene::testing::key(segmented::Segmented::kKey),
                                    scene::ComponentRecord::create(1, {0x09}).value());
  EXPECT_FALSE(segmented::segmented_as_masked(snap(), page));
}

TEST_F(SceneComponents, FirstEditionAndSourceLanguage) {
  using scene::testing::lang;
  // With no project settings, the first edition is "en" and the source language is "ja".
  EXPECT_EQ(read::first_edition(snap()).text(), "en");
  EXPECT_EQ(read::source_language(snap()), "ja");
  const std::pair<std::vector<scene::LanguageTag>, const char*> editions[] = {
      {{}, "en"},
      {{lang("pt")}, "en"},
      {{lang("pt-BR"), lang("fr")}, "pt-BR"},
      {{lang("zh-Hant")}, "zh-Hant"},
      {{lang("EN")}, "en"},
  };
  // Among these cases, "pt" alone falls back to "en", while "pt-BR" and "zh-Hant" are kept. The
  // first listed tag wins, and "EN" comes back as "en".
  for (const auto& [tags, expected] : editions) {
    set_project(scene::Project{std::nullopt, tags});
    EXPECT_EQ(read::first_edition(snap()).text(), expected);
  }
  const std::pair<const char*, const char*> sources[] = {
      {"ko", "ko"}, {"ko-KR", "ja"}, {"zh-Hans", "zh-Hans"}, {"en", "en"}, {"fr", "ja"}};
  // In these cases, "ko", "zh-Hans" and "en" are kept as the source language, while "ko-KR" and
  // "fr" fall back to "ja".
  for (const auto& [tag, expected] : sources) {
    set_project(scene::Project{lang(tag), {}});
    EXPECT_EQ(read::source_language(snap()), expected) << tag;
  }
}

TEST_F(SceneComponents, OnlyATextRegionTheUserDrewIsManual) {
  const EntityId page = scene_.page(eid(1));
  scene::Generation detection{scene::ProducerId::create("dev.tovana.pipeline.detection").value(),
                              "tovana", std::nullopt};
  scene_.add(page, eid(2),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                        testing::box(0, 0, 9, 9)));
  scene_.add(
      page, eid(3),
      testing::region_components(scene::RegionKind::kText, scene::Origin::generated(detection),
                                 testing::box(0, 0, 9, 9)));
  scene_.add(page, eid(4),
             testing::region_components(scene::RegionKind::kBubble, scene::Origin::user(),
                                        testing::box(0, 0, 9, 9)));
  scene_.add(page, eid(5));
  const scene::Snapshot s = snap();
  // Only the user-drawn text region is manual. A generated text region, a user bubble and an
  // entity with no components are not, and an unknown id is an error.
  EXPECT_TRUE(outline::is_manual(s, eid(2)).value());
  EXPECT_FALSE(outline::is_manual(s, eid(3)).value());
  EXPECT_FALSE(outline::is_manual(s, eid(4)).value());
  EXPECT_FALSE(outline::is_manual(s, eid(5)).value());
  EXPECT_FALSE(outline::is_manual(s, eid(77)));
}

}  // namespace
}  // namespace tovana::pipeline
