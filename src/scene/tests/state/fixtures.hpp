/*
 * Helpers build the pieces of small test scenes: ids made from a number, encoded component records
 * of the scene types, component lists, and the exact error texts a State returns. Scene wraps an
 * empty State and grows it through insert_page, insert_entity and insert_relation, each appending
 * at the end of its list. A test therefore writes the tree top-down, pages first and then each
 * parent before its children. text_of turns a Status or Result into one string, "<ok>" on success,
 * so tests compare success and failure the same way.
 */
#pragma once
// Small scenes for the state tests: readable ids, component records of every scene type, and a
// builder for pages and entity trees.

#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "scene/state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::scene::testing {

// Ids whose order follows n.
inline EntityId eid(std::uint32_t n) {
  // n goes big-endian into bytes 12 to 15, and byte 0 differs from the one rid and project_id set,
  // so these uuids never equal a relation or project uuid; eid(258) sets byte 14 to 0x01 and byte
  // 15 to 0x02.
  base::Uuid u;
  u.bytes[0] = 0xE0;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return EntityId::from_uuid(u);
}

inline RelationId rid(std::uint32_t n) {
  // Only the low 16 bits of n reach the id, so rid(65537) gives the same id as rid(1).
  base::Uuid u;
  u.bytes[0] = 0xA0;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return RelationId::from_uuid(u);
}

inline ProjectId project_id() {
  base::Uuid u;
  u.bytes[0] = 0x70;
  return ProjectId(storage::DocumentId::from_uuid(u));
}

inline ComponentKey key(std::string_view text) {
  // Unwraps with value(), so the text must be one that ComponentKey::create accepts.
  return ComponentKey::create(text).value();
}

template <class T>
ComponentRecord rec(const T& value) {
  return codec::encode(value, ReferenceContext::accept_all()).value();
}

inline LanguageTag lang(std::string_view tag) {
  return LanguageTag::create(tag).value();
}

inline ComponentRecord page_marker() {
  return rec(Page{"1", 800, 1200});
}
inline ComponentRecord origin() {
  return rec(EntityOrigin{Origin::user()});
}
inline ComponentRecord group() {
  return rec(Group{Origin::user(), "g"});
}
inline ComponentRecord text_group(std::string_view tag) {
  return rec(TextGroup{lang(tag)});
}
inline ComponentRecord geometry() {
  return rec(Geometry::rectangle(1, 2, 30, 40));
}
inline ComponentRecord region(std::string_view kind) {
  return rec(Region{Origin::user(), RegionKind::create(kind).value(), std::nullopt});
}
inline ComponentRecord text_layout() {
  return rec(TextLayout{});
}
inline ComponentRecord text_content() {
  return rec(TextContent{});
}
inline ComponentRecord source_text() {
  return rec(SourceText{{"hello", Origin::user()}, std::nullopt});
}
inline ComponentRecord translation() {
  return rec(Translation{{"hola", Origin::user()}, std::nullopt});
}
inline ComponentRecord text_role() {
  return rec(TextRole{Origin::user(), "dev.tovana.text.speech"});
}
inline ComponentRecord typography() {
  Typography t;
  t.auto_fit = true;
  return rec(t);
}
inline ComponentRecord ocr() {
  return rec(OcrAnalysis{});
}
inline ComponentRecord detection() {
  return rec(DetectionAnalysis{});
}
inline ComponentRecord raster() {
  return rec(RasterLayer{Origin::user(), "paint", RasterLayerKind::Paint});
}
inline ComponentRecord visibility() {
  return rec(Visibility{});
}

inline storage::BlobId blob(std::uint8_t n) {
  // Only the first hash byte varies, so distinct n give distinct blob ids.
  base::Hash256 h{};
  h[0] = n;
  return storage::BlobId::from_hash(h);
}

inline ComponentRecord assets(std::initializer_list<std::uint8_t> blobs) {
  Assets a;
  // Roles are numbered in the order the blobs are given: assets({9, 3}) maps role-0 to blob(9) and
  // role-1 to blob(3).
  int i = 0;
  for (std::uint8_t b : blobs) {
    a.assets.emplace(AssetRole::create("role-" + std::to_string(i++)).value(),
                     Asset{Origin::user(), blob(b), "image/png", {}});
  }
  return rec(a);
}

// A component list from (key, record) pairs in any order.
inline ComponentList list(
    std::initializer_list<std::pair<std::string_view, ComponentRecord>> pairs) {
  ComponentList out;
  for (const auto& [k, r] : pairs)
    out.put(key(k), r);
  return out;
}

inline ComponentList page_components() {
  return list({{Page::kKey, page_marker()}, {EntityOrigin::kKey, origin()}});
}
inline ComponentList plain() {
  return list({{EntityOrigin::kKey, origin()}});
}

inline std::string text_of(const Status& status) {
  // Success becomes the same text as kOk, so one EXPECT_EQ covers both an expected failure message
  // and an expected success.
  return status ? std::string("<ok>") : status.error().message();
}
template <class T>
std::string text_of(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// Must stay equal to the success text of both text_of overloads.
inline constexpr const char* kOk = "<ok>";

// These two rebuild the messages that State and schema return, so tests spell expected failures in
// one place.
inline std::string invalid(std::string_view detail) {
  return "invalid project: " + std::string(detail);
}
inline std::string not_found(const EntityId& id) {
  return "entity " + id.to_string() + " is not part of the project hierarchy";
}

// The bytes of a State's checkpoint.
inline std::vector<std::uint8_t> bytes_of(const State& state) {
  return encode_scene(state);
}

inline Relation relation(std::string_view kind, const EntityId& source, const EntityId& target) {
  return Relation{Origin::user(), RelationKind::create(kind).value(), source, target};
}

// Builds States that pass validation unless a test breaks them on purpose.
class Scene {
 public:
  // Starts with no pages under the fixed test project id.
  State state = State::empty(project_id());

  const EntityId& page(const EntityId& id) {
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; a failed insertion is recorded and the build goes on. The position is the current page
    // count, so the page is appended.
    EXPECT_TRUE(state.insert_page(id, state.page_order().size(), page_components()).has_value());
    return id;
  }
  const EntityId& add(const EntityId& parent, const EntityId& id,
                      ComponentList components = plain()) {
    // The parent must already be in the State; its page is looked up, and its current child count
    // is the append position, so a third child of A lands at 2.
    const EntityId page_id = state.page_for(parent).value();
    const std::size_t end = state.child_ids(parent).value().size();
    auto status = state.insert_entity(page_id, id, parent, end, std::move(components));
    EXPECT_TRUE(status.has_value()) << text_of(status);
    return id;
  }
  void relate(const RelationId& id, Relation value) {
    // insert_relation accepts a second presents relation from one layer (see RelationCounts), so a
    // test can make a scene invalid on purpose through this.
    auto status = state.insert_relation(id, std::move(value));
    EXPECT_TRUE(status.has_value()) << text_of(status);
  }
};

}  // namespace tovana::scene::testing
