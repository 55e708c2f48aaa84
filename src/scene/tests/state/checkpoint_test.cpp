// The checkpoint: its bytes, a faithful round trip, and every malformed checkpoint refused with
// its text.

#include "fixtures.hpp"

#include <functional>

namespace tovana::scene::checkpoint_test {
namespace {

using namespace testing;

// Ids shared by every test here; rich() places C1, G and C2 under page P, with G a child of C1,
// and Q1 under page Q.
const EntityId P = eid(1), Q = eid(2);
const EntityId C1 = eid(10), G = eid(11), C2 = eid(12), Q1 = eid(20);

using Bytes = std::vector<std::uint8_t>;

// Appends an id the way the checkpoint writes it, a leading 1 and then the id's bytes, so expected
// layouts can be spelled out by hand.
void append_id(Bytes& out, const EntityId& id) {
  out.push_back(1);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

// Two pages: P with root, c1 (with child g), c2; Q with q1. Components on the project, on
// entities and on relations, and relations across the pages.
State rich() {
  Scene s;
  s.page(P);
  s.page(Q);
  s.add(P, C1, list({{EntityOrigin::kKey, origin()}, {Assets::kKey, assets({4, 2})}}));
  s.add(C1, G);
  s.add(P, C2,
        list({{EntityOrigin::kKey, origin()},
              {"dev.example.pipeline", ComponentRecord::create(3, {1, 2, 3}).value()}}));
  s.add(Q, Q1);
  s.state.set_project_component(key(Project::kKey), rec(Project{}));
  s.relate(rid(7), relation("dev.example.link", C1, Q1));
  s.relate(rid(3), relation("dev.example.link", G, C2));
  EXPECT_TRUE(
      s.state.set_relation_component(rid(3), key("dev.example.weight"), visibility()).has_value());
  // Moving Q to the front makes the stored page order Q then P, so pages[0] is Q and pages[1] is P
  // in the tests that damage stored records.
  EXPECT_TRUE(s.state.move_page(Q, 0).has_value());
  return s.state;
}

// Loads stored records directly, skipping the byte layer; the State takes the revision given here,
// which defaults to 4.
Result<State> reload(const StoredState& stored, storage::Revision revision = storage::Revision(4)) {
  return State::from_checkpoint(project_id(), revision, stored);
}

TEST(Checkpoint, EmptyStateIsFiveBytes) {
  const State empty = State::empty(project_id());
  // With nothing stored, every field after the leading revision is zero.
  EXPECT_EQ(bytes_of(empty), (Bytes{1, 0, 0, 0, 0}));
  auto back = decode_scene(project_id(), storage::Revision(0), Bytes{1, 0, 0, 0, 0});
  ASSERT_TRUE(back.has_value()) << text_of(back);
  EXPECT_TRUE(back->page_order().empty());
}

TEST(Checkpoint, OnePageLayout) {
  State s = State::empty(project_id());
  ASSERT_TRUE(s.insert_page(P, 0, ComponentList()).has_value());
  // Following the layout traced in UnreadableBytes: revision, page order version 1, no project
  // components, one page, then the page's revision and id.
  Bytes expected{1, 1, 0, 1, 1};
  append_id(expected, P);
  // Page version 0, one entity, then that entity's revision and id; the root's id is the page's
  // own.
  expected.insert(expected.end(), {0, 1, 1});
  append_id(expected, P);
  expected.insert(expected.end(), {0, 0, 0});
  EXPECT_EQ(bytes_of(s), expected);
}

TEST(Checkpoint, EntitiesInPreOrderAndBack) {
  Scene s;
  s.page(P);
  s.add(P, C1);
  s.add(P, C2);
  // Storage is pre-order, each parent before its children, so G follows C1 though it was added
  // after C2; the loader needs this order, as MalformedCheckpoints shows.
  s.add(C1, G);  // added last, written before c2
  const StoredState stored = s.state.to_checkpoint();
  ASSERT_EQ(stored.pages.size(), 1u);
  std::vector<EntityId> written;
  for (const auto& e : stored.pages[0].entities)
    written.push_back(e.id);
  EXPECT_EQ(written, (std::vector<EntityId>{P, C1, G, C2}));
  // Only the root is stored without a parent; G at index 2 names C1.
  EXPECT_FALSE(stored.pages[0].entities[0].parent.has_value());
  EXPECT_EQ(stored.pages[0].entities[2].parent, C1);

  auto back = reload(stored);
  ASSERT_TRUE(back.has_value()) << text_of(back);
  // Child order is rebuilt from the order of the stored entities.
  EXPECT_EQ(back->child_ids(P).value(), (std::vector<EntityId>{C1, C2}));
  EXPECT_EQ(back->child_ids(C1).value(), std::vector<EntityId>{G});
}

TEST(Checkpoint, RoundTripIsExact) {
  const State original = rich();
  const Bytes bytes = bytes_of(original);
  auto back = decode_scene(project_id(), storage::Revision(9), bytes);
  ASSERT_TRUE(back.has_value()) << text_of(back);
  // The State carries the revision handed to decode_scene, here 9.
  EXPECT_EQ(back->revision(), storage::Revision(9));
  EXPECT_EQ(back->project(), project_id());
  // Q comes first because rich() moved it to position 0.
  EXPECT_EQ(back->page_order(), (std::vector<EntityId>{Q, P}));
  // The counters come back as they were, although replaying the relations raised them.
  EXPECT_EQ(back->page_order_version(), original.page_order_version());
  for (const EntityId& page : {P, Q}) {
    EXPECT_EQ(back->page(page).value()->version(), original.page(page).value()->version());
  }
  EXPECT_EQ(back->referenced_blobs(), original.referenced_blobs());
  EXPECT_EQ(back->relation(rid(3))->relation, original.relation(rid(3))->relation);
  EXPECT_EQ(back->relation_component(rid(3), "dev.example.weight").value()->fingerprint(),
            visibility().fingerprint());
  EXPECT_EQ(back->outgoing_relations(G).front(), rid(3));
  EXPECT_EQ(back->page(P).value()->entities_with(Assets::kKey), std::vector<EntityId>{C1});
  // Same bytes a second time: equal order of pages, entities, components and relations.
  EXPECT_EQ(bytes_of(*back), bytes);
}

TEST(Checkpoint, EqualStatesGiveEqualBytes) {
  // The same relations inserted in the other order, over many ids so that the map's own order
  // differs from the id order.
  Scene a, b;
  for (Scene* s : {&a, &b}) {
    s->page(P);
    s->add(P, C1);
  }
  // a inserts ids 0 to 199 rising, and b counts down from 199 to 0, so the two maps are built in
  // opposite orders.
  for (std::uint32_t i = 0; i < 200; ++i)
    a.relate(rid(i), relation("dev.example.link", P, C1));
  for (std::uint32_t i = 200; i-- > 0;)
    b.relate(rid(i), relation("dev.example.link", P, C1));
  const StoredState stored = a.state.to_checkpoint();
  // to_checkpoint writes relations sorted by strictly rising id, whatever the map's iteration
  // order.
  for (std::size_t i = 1; i < stored.relations.size(); ++i) {
    ASSERT_LT(stored.relations[i - 1].id, stored.relations[i].id);
  }
  EXPECT_EQ(bytes_of(a.state), bytes_of(b.state));

  // Relations stored in any order load the same State, through the records and through the
  // scene bytes alike; one id given twice is refused the same way by both.
  auto in_order = [&](std::function<void(std::vector<StoredRelation>&)> order) {
    StoredState reordered = stored;
    order(reordered.relations);
    base::Writer w;
    reordered.write(w);
    return std::pair{reordered, w.take()};
  };
  // Four shuffles: full reverse, one swap, a rotation by 120 and a reverse of the tail from index
  // 50.
  const std::vector<std::function<void(std::vector<StoredRelation>&)>> orders{
      [](auto& r) { std::reverse(r.begin(), r.end()); },
      [](auto& r) { std::swap(r[17], r[150]); },
      [](auto& r) { std::rotate(r.begin(), r.begin() + 120, r.end()); },
      [](auto& r) { std::reverse(r.begin() + 50, r.end()); }};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const auto [reordered, bytes] = in_order(orders[i]);
    // Both load paths must put the relations back in order, so the reloaded State re-encodes to
    // the canonical bytes.
    for (auto back : {reload(reordered), decode_scene(project_id(), storage::Revision(4), bytes)}) {
      ASSERT_TRUE(back.has_value()) << text_of(back);
      EXPECT_EQ(back->content_difference(a.state), std::nullopt) << "order " << i;
      EXPECT_EQ(bytes_of(*back), bytes_of(a.state)) << "order " << i;
    }
  }
  // Copying entry 90 over entry 40 stores one relation id twice; the reverse keeps the records out
  // of order as well.
  const auto [twice, twice_bytes] = in_order([](auto& r) {
    r[40] = r[90];
    std::reverse(r.begin(), r.end());
  });
  const auto by_records = reload(twice);
  const auto by_bytes = decode_scene(project_id(), storage::Revision(4), twice_bytes);
  ASSERT_FALSE(by_records.has_value());
  ASSERT_FALSE(by_bytes.has_value());
  // The duplicate must be refused, and with the same text, whether the records or the bytes are
  // loaded.
  EXPECT_EQ(by_bytes.error().message(), by_records.error().message());
}

TEST(Checkpoint, ComponentEntriesOutOfOrderLoadSorted) {
  StoredState stored = rich().to_checkpoint();
  // pages[1] is P because Q was moved first, and entity 1 of P is C1, whose two entries are its
  // origin and its assets.
  auto& entries = stored.pages[1].entities[1].components;  // c1
  ASSERT_EQ(entries.size(), 2u);
  std::swap(entries[0], entries[1]);
  auto back = reload(stored);
  ASSERT_TRUE(back.has_value()) << text_of(back);
  // Loading puts the swapped entries back in order, so the re-encoded bytes match the untouched
  // checkpoint.
  EXPECT_EQ(bytes_of(*back), bytes_of(rich()));
}

TEST(Checkpoint, MalformedCheckpoints) {
  // Every case damages its own copy of these records, which are valid to start with.
  const StoredState good = rich().to_checkpoint();
  // Pages are Q (q1) then P (c1, g, c2).
  struct Case {
    const char* name;
    std::function<void(StoredState&)> damage;
    std::string message;
  };
  auto duplicate_first = [](std::vector<StoredComponentEntry>& entries) {
    entries.push_back(entries.front());
  };
  // Swapping C1 and G puts G before its parent, so C1 is not found yet. A parent on Q makes Q1
  // unfindable from P. Entity 3 of P is C2, so renaming it makes a second C1 or a second Q1.
  const std::vector<Case> cases = {
      {"page without entities", [](StoredState& s) { s.pages[0].entities.clear(); },
       invalid("stored page has no root entity")},
      {"root with a parent", [](StoredState& s) { s.pages[0].entities[0].parent = P; },
       invalid("stored page root is invalid")},
      {"root with another id", [](StoredState& s) { s.pages[0].entities[0].id = eid(77); },
       invalid("stored page root is invalid")},
      {"child without parent", [](StoredState& s) { s.pages[1].entities[2].parent.reset(); },
       invalid("stored child has no parent")},
      {"parent after its child",
       [](StoredState& s) { std::swap(s.pages[1].entities[1], s.pages[1].entities[2]); },
       not_found(C1)},
      {"parent on another page", [](StoredState& s) { s.pages[1].entities[1].parent = Q1; },
       not_found(Q1)},
      {"entity twice on one page", [](StoredState& s) { s.pages[1].entities[3].id = C1; },
       "entity " + C1.to_string() + " already has a parent"},
      {"entity on two pages", [](StoredState& s) { s.pages[1].entities[3].id = Q1; },
       "entity " + Q1.to_string() + " already has a parent"},
      {"page twice", [](StoredState& s) { s.pages[1] = s.pages[0]; },
       invalid("invalid page insertion")},
      {"page id an earlier entity",
       [](StoredState& s) {
         // Renaming P to Q1, an entity already on Q, and reparenting P's children to it leaves
         // only the page insertion to fail.
         s.pages[1].id = Q1;
         s.pages[1].entities[0].id = Q1;
         for (auto& e : s.pages[1].entities)
           if (e.parent == P) e.parent = Q1;
       },
       invalid("invalid page insertion")},
      {"project component twice", [&](StoredState& s) { duplicate_first(s.components); },
       invalid("stored entity has duplicate components")},
      {"entity component twice",
       [&](StoredState& s) { duplicate_first(s.pages[1].entities[1].components); },
       invalid("stored entity has duplicate components")},
      {"relation component twice",
       [&](StoredState& s) { duplicate_first(s.relations[0].components); },
       invalid("stored entity has duplicate components")},
      {"relation twice", [](StoredState& s) { s.relations[1].id = s.relations[0].id; },
       invalid("relation already exists")},
      {"relation to nobody", [](StoredState& s) { s.relations[0].relation.target = eid(77); },
       invalid("relation endpoint is missing")},
      {"component over the payload limit",
       [](StoredState& s) {
         // One byte over ComponentRecord::kPayloadLimit is already refused.
         s.components[0].component.payload.resize(ComponentRecord::kPayloadLimit + 1);
       },
       invalid("component payload exceeds the hard limit")},
      {"page root without its marker",
       [](StoredState& s) {
         // Stripping the Page::kKey entry from Q's root leaves a page root without its marker.
         auto& c = s.pages[0].entities[0].components;
         c.erase(std::remove_if(c.begin(), c.end(),
                                [](const auto& e) { return e.key.text() == Page::kKey; }),
                 c.end());
       },
       invalid("page marker is missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredState damaged = good;
    c.damage(damaged);
    // Through the bytes, as a project is opened.
    base::Writer w;
    damaged.write(w);
    EXPECT_EQ(text_of(decode_scene(project_id(), storage::Revision(1), w.bytes())), c.message);
  }
}

TEST(Checkpoint, UnreadableBytes) {
  const Bytes good = bytes_of(rich());
  // Reads only the StoredState records, reporting <ok> or the reader's error text, without
  // building a State.
  auto read_text = [](const Bytes& bytes) {
    base::Reader r(bytes);
    auto stored = StoredState::read(r);
    return stored ? std::string("<ok>") : stored.error().message();
  };
  Bytes revision2 = good;
  // Byte 0 is the checkpoint's revision; 2 is refused alike by the record reader and by
  // decode_scene.
  revision2[0] = 2;
  EXPECT_EQ(read_text(revision2),
            "A deserialization error occured: Invalid revision `2` for type `StoredState`");
  EXPECT_EQ(text_of(decode_scene(project_id(), storage::Revision(1), revision2)),
            "A deserialization error occured: Invalid revision `2` for type `StoredState`");

  // The first page's root: revision, id, then the parent presence byte.
  Bytes option2 = good;
  const StoredState stored = rich().to_checkpoint();
  // Rewrites the checkpoint's opening fields with the same writer calls, so the size of the result
  // is the index of the root's parent presence byte.
  base::Writer prefix;
  prefix.revision(1);
  prefix.varint(stored.page_order_version);
  prefix.varint(stored.components.size());
  for (const auto& c : stored.components)
    c.write(prefix);
  prefix.varint(stored.pages.size());
  prefix.revision(1);
  stored.pages[0].id.write(prefix);
  prefix.varint(stored.pages[0].version);
  prefix.varint(stored.pages[0].entities.size());
  prefix.revision(1);
  stored.pages[0].entities[0].id.write(prefix);
  const std::size_t presence = prefix.bytes().size();
  // The root has no parent, so the byte starts at 0 before being set to 2.
  ASSERT_EQ(option2[presence], 0);
  option2[presence] = 2;
  EXPECT_EQ(read_text(option2), "A deserialization error occured: Invalid option value 2");

  // Cut anywhere: the input ends early.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Every strict prefix, from empty to one byte short, must fail with one of the two
    // end-of-input texts and never load.
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = read_text(cut);
    EXPECT_TRUE(text == "An IO error occured: failed to fill whole buffer" ||
                text == "An IO error occured: unexpected end of file")
        << n << ": " << text;
  }
  // Revision 1, page order version 0 and a count of one project component, with the component
  // itself missing.
  EXPECT_EQ(read_text(Bytes{1, 0, 1}), "An IO error occured: failed to fill whole buffer");

  // Bytes after the checkpoint are the caller's business.
  Bytes longer = good;
  longer.push_back(0xFF);
  EXPECT_TRUE(decode_scene(project_id(), storage::Revision(1), longer).has_value());
}

}  // namespace
}  // namespace tovana::scene::checkpoint_test
