// The checkpoint bytes and blob lists kept with each page: a checkpoint that reuses them is byte
// for byte the one written from nothing, and the referenced blobs those gathered from nothing,
// after any sequence of edits, and the States that still share the pages an edit copied keep
// their own.

#include "fixtures.hpp"

#include <random>

namespace tovana::scene {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// The checkpoint as the records write it, building every record on the way.
Bytes record_bytes(const State& state) {
  base::Writer w;
  state.to_checkpoint().write(w);
  return w.take();
}

// The same State with none of its pages' bytes kept: every page is a fresh copy.
Bytes cold_bytes(const State& state) {
  State fresh = state;
  for (const EntityId& page : state.page_order())
    EXPECT_TRUE(fresh.page_mut(page).has_value());
  return encode_scene(fresh);
}

std::vector<storage::BlobId> cold_blobs(const State& state) {
  State fresh = state;
  for (const EntityId& page : state.page_order())
    EXPECT_TRUE(fresh.page_mut(page).has_value());
  return fresh.referenced_blobs();
}

class Edits {
 public:
  explicit Edits(std::uint32_t seed) : random_(seed) {
    for (int i = 0; i < 4; ++i)
      add_page();
    for (int i = 0; i < 30; ++i)
      add_entity();
  }

  State& state() { return scene_.state; }

  // One random change; some of them are refused by the State, which leaves it as it was.
  void edit() {
    switch (pick(9)) {
      case 0:
        add_page();
        break;
      case 1:
      case 2:
        add_entity();
        break;
      case 3: {
        const ComponentRecord records[] = {visibility(), geometry(), assets({pick_byte()}),
                                           ComponentRecord::create(pick(4), {pick_byte()}).value()};
        const char* keys[] = {Visibility::kKey.data(), Geometry::kKey.data(), Assets::kKey.data(),
                              "dev.example.extra"};
        const std::size_t which = pick(4);
        (void)state().set_entity_component(any_entity(), key(keys[which]), records[which]);
        break;
      }
      case 4:
        (void)state().remove_entity_component(any_entity(), Visibility::kKey);
        break;
      case 5:
        (void)state().move_entity(any_child(), any_entity(), 0);
        break;
      case 6:
        (void)state().move_page(state().page_order()[pick(state().page_order().size())],
                                pick(state().page_order().size()));
        break;
      case 7:
        (void)state().insert_relation(RelationId::create(),
                                      relation("dev.example.link", any_entity(), any_entity()));
        break;
      case 8: {
        const EntityId leaf = any_child();
        if (state().child_ids(leaf).value().empty() && state().outgoing_relations(leaf).empty() &&
            state().incoming_relations(leaf).empty()) {
          entities_.erase(std::find(entities_.begin(), entities_.end(), leaf));
          (void)state().remove_leaf(leaf);
        }
        break;
      }
    }
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  std::uint8_t pick_byte() { return static_cast<std::uint8_t>(pick(256)); }

  void add_page() {
    const EntityId id = EntityId::create();
    scene_.page(id);
    pages_.push_back(id);
    entities_.push_back(id);
  }
  void add_entity() {
    const EntityId parent = any_entity();
    const EntityId id = EntityId::create();
    scene_.add(parent, id, list({{EntityOrigin::kKey, origin()}, {Geometry::kKey, geometry()}}));
    entities_.push_back(id);
  }
  const EntityId& any_entity() { return entities_[pick(entities_.size())]; }
  EntityId any_child() {
    for (;;) {
      const EntityId& id = any_entity();
      if (std::find(pages_.begin(), pages_.end(), id) == pages_.end()) return id;
    }
  }

  std::mt19937 random_;
  Scene scene_;
  std::vector<EntityId> pages_;
  std::vector<EntityId> entities_;
};

TEST(CheckpointReuse, ReusedPageBytesGiveTheColdCheckpoint) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    Edits edits(seed);
    // Each State of the history shares the pages its edit did not touch with the one before.
    // Between those, States are encoded and changed again in place, pages held by them alone.
    std::vector<std::pair<State, Bytes>> history;
    std::vector<std::vector<storage::BlobId>> history_blobs;
    for (int step = 0; step < 120; ++step) {
      Bytes bytes;
      for (int i = 0; i < 1 + step % 3; ++i) {
        edits.edit();
        const State& state = edits.state();
        bytes = encode_scene(state);
        ASSERT_EQ(bytes, record_bytes(state)) << "seed " << seed << " step " << step;
        ASSERT_EQ(bytes, cold_bytes(state)) << "seed " << seed << " step " << step;
        // Twice in a row: the second comes wholly from kept bytes.
        ASSERT_EQ(encode_scene(state), bytes);
        ASSERT_EQ(state.referenced_blobs(), cold_blobs(state))
            << "seed " << seed << " step " << step;
      }
      history.emplace_back(edits.state(), bytes);
      history_blobs.push_back(edits.state().referenced_blobs());
    }
    // The edits after a State copied the pages they changed; the State's own bytes stand.
    for (std::size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(encode_scene(history[i].first), history[i].second) << "seed " << seed;
      EXPECT_EQ(history[i].first.referenced_blobs(), history_blobs[i]) << "seed " << seed;
    }
    // Read back, the bytes build the State they came from, counters and all, whether straight
    // from the bytes or through the stored records.
    for (std::size_t i = 0; i < history.size(); i += 7) {
      const auto& [state, bytes] = history[i];
      auto loaded = decode_scene(project_id(), storage::Revision(1), bytes);
      ASSERT_TRUE(loaded.has_value()) << text_of(loaded);
      EXPECT_EQ(encode_scene(*loaded), bytes);
      EXPECT_EQ(loaded->content_difference(state), std::nullopt);
      base::Reader r(bytes);
      auto replayed =
          State::from_checkpoint(project_id(), storage::Revision(1), *StoredState::read(r));
      ASSERT_TRUE(replayed.has_value()) << text_of(replayed);
      EXPECT_EQ(loaded->content_difference(*replayed), std::nullopt);
    }
  }
}

TEST(CheckpointReuse, EqualStoredRecordsLoadAsOneRecord) {
  Scene s;
  const EntityId p = eid(1), a = eid(10), b = eid(11);
  s.page(p);
  s.add(p, a, list({{EntityOrigin::kKey, origin()}, {Geometry::kKey, geometry()}}));
  s.add(p, b,
        list({{EntityOrigin::kKey, origin()},
              {Geometry::kKey, rec(Geometry::rectangle(0, 0, 5, 5))}}));
  auto loaded = decode_scene(project_id(), storage::Revision(1), encode_scene(s.state));
  ASSERT_TRUE(loaded.has_value()) << text_of(loaded);
  auto record = [&](const EntityId& id, std::string_view k) {
    return *loaded->component(id, k).value();
  };
  EXPECT_TRUE(record(a, EntityOrigin::kKey).shares_with(record(b, EntityOrigin::kKey)));
  EXPECT_FALSE(record(a, Geometry::kKey).shares_with(record(b, Geometry::kKey)));
  EXPECT_EQ(record(b, Geometry::kKey).fingerprint(),
            rec(Geometry::rectangle(0, 0, 5, 5)).fingerprint());
}

// Changing a page through the page handle, after its bytes and blobs were kept, drops them.
TEST(CheckpointReuse, AChangeThroughThePageHandleDropsTheKeptBytes) {
  Scene s;
  const EntityId p = eid(1), q = eid(2), a = eid(10);
  s.page(p);
  s.page(q);
  s.add(p, a, list({{Assets::kKey, assets({7})}}));
  PageState* page = s.state.page_mut(p).value();
  const Bytes before = encode_scene(s.state);
  ASSERT_EQ(s.state.referenced_blobs(), std::vector<storage::BlobId>{blob(7)});
  auto subtree = page->detach_subtree(a);
  ASSERT_TRUE(subtree.has_value());
  EXPECT_NE(encode_scene(s.state), before);
  EXPECT_EQ(encode_scene(s.state), record_bytes(s.state));
  EXPECT_TRUE(s.state.referenced_blobs().empty());
  ASSERT_TRUE(page->attach_subtree(p, 0, *std::move(subtree)).has_value());
  EXPECT_EQ(encode_scene(s.state), record_bytes(s.state));
  EXPECT_EQ(s.state.referenced_blobs(), std::vector<storage::BlobId>{blob(7)});
}

}  // namespace
}  // namespace tovana::scene
