#pragma once
// Edits over small scenes: snapshots with a real blob store, a scene built through edits, and
// the test's way to raise the edit's permission flags.

#include "scene/tests/snapshot/fixture.hpp"

#include "scene/edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::scene {

class EditTestPeer {
 public:
  static void take_over(Edit& edit, bool on) { edit.take_over_ = on; }
  static void replace(Edit& edit, bool on) { edit.replace_ = on; }
};

namespace testing {

template <class T>
std::string error_of(const tl::expected<T, Error>& result) {
  return result ? std::string("<success>") : result.error().message();
}

inline Generation producer(std::string id, std::optional<std::string> detail = std::nullopt) {
  return Generation{ProducerId::create(id).value(), std::move(detail), std::nullopt};
}

inline const Generation kDetection = producer("dev.tovana.pipeline.detection");
inline const Generation kOcr = producer("dev.tovana.pipeline.ocr");

inline ComponentOwner owner(const EntityId& id) {
  return ComponentOwner::for_entity(id);
}

inline Visibility shown(float opacity, Origin origin = Origin::user()) {
  return Visibility{std::move(origin), true, opacity};
}

// The first page of every scene: 800 by 1200 pixels.
inline Page page_value(std::string label = "1") {
  return Page{std::move(label), 800, 1200};
}

// The page mark that only a user edit writes: a component type without an origin, standing in for
// the pipeline's own type under the same key.
struct NotPlacedMark {
  static constexpr std::string_view kKey = "dev.tovana.page.not-placed";
  static constexpr std::uint32_t kSchema = 1;

  std::vector<std::string> lines;

  void write(base::Writer& w) const {
    w.varint(1);
    w.varint(lines.size());
    for (const std::string& line : lines)
      w.string(line);
  }
  static base::Decoded<NotPlacedMark> read(base::Reader& r) {
    TRY(r.varint());
    NotPlacedMark mark;
    const std::uint64_t count = TRY(r.varint());
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string line = TRY(r.string());
      mark.lines.push_back(std::move(line));
    }
    return mark;
  }
};
static_assert(Component<NotPlacedMark> && !carries_origin<NotPlacedMark>());

// Writes `value` as it is (no stamping, no ownership check) through the core write.
template <class T>
Status put(Edit& edit, const EntityId& entity, const T& value) {
  ComponentRecord record = TRY(edit.encode_value(value));
  return edit.replace_component(ComponentOwner::for_entity(entity), component_key<T>(),
                                std::move(record));
}

// The ids of a page lettered in one language.
struct TextScene {
  EntityId page, group, layer, content, region;
  RelationId presents, fits_to;
};

// A page with an "en" text group holding one text layer that presents a text content and fits
// a text region, all made through `edit`.
inline TextScene build_text_scene(Edit& edit) {
  const EntityId page = edit.add_page(page_value(), Position::Last{}).value();
  const EntityId group = edit.add_entity(page, Position::Last{}).value();
  EXPECT_TRUE(put(edit, group, Group{Origin::user(), "Text \u00b7 en"}));
  EXPECT_TRUE(put(edit, group, TextGroup{LanguageTag::create("en").value()}));
  const EntityId layer = edit.add_entity(group, Position::Last{}).value();
  EXPECT_TRUE(put(edit, layer, TextLayout{}));
  EXPECT_TRUE(
      put(edit, layer, Translation{Authored<std::string>{"Hello", Origin::user()}, std::nullopt}));
  const EntityId content = edit.add_entity(page, Position::Last{}).value();
  EXPECT_TRUE(put(edit, content, TextContent{}));
  const EntityId region = edit.add_entity(page, Position::Last{}).value();
  EXPECT_TRUE(
      put(edit, region,
          Region{Origin::user(), semantics::region_kind(semantics::kTextRegion), std::nullopt}));
  EXPECT_TRUE(put(edit, region, Geometry::rectangle(10, 10, 100, 50)));
  const RelationId presents =
      edit.add_relation(semantics::kPresents.kind(), layer, content).value();
  const RelationId fits_to = edit.add_relation(semantics::kFitsTo.kind(), layer, region).value();
  return TextScene{page, group, layer, content, region, presents, fits_to};
}

class EditFixture : public SnapshotFixture {
 protected:
  Snapshot empty() { return snapshot(State::empty(project_id())); }

  // A snapshot of the state the edit leads to, with the scope of its new blobs, as a commit would
  // hand it out (same revision: nothing here is saved).
  Snapshot finished(Edit edit) {
    auto patch = std::move(edit).finish();
    EXPECT_TRUE(patch.has_value()) << error_of(patch);
    storage::BlobIdSet ids;
    for (const storage::BlobId& id : patch->state().referenced_blobs())
      ids.insert(id);
    storage::PendingBlobs pending;
    for (const auto& [id, bytes] : patch->blobs())
      pending.insert_or_assign(id, bytes);
    return snapshot(patch->state(), std::move(ids), std::move(pending));
  }

  // A user-made page with two entities under it: the base of most tests.
  Snapshot one_page() {
    Edit edit = empty().edit();
    page_ = edit.add_page(page_value(), Position::Last{}).value();
    first_ = edit.add_entity(page_, Position::Last{}).value();
    second_ = edit.add_entity(page_, Position::Last{}).value();
    return finished(std::move(edit));
  }

  EntityId page_ = EntityId::create();
  EntityId first_ = EntityId::create();
  EntityId second_ = EntityId::create();
};

}  // namespace testing
}  // namespace tovana::scene
