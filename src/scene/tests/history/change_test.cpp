// The change summary worked out from operations, and the owner of a component.

#include "history_fixtures.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

using Kind = ComponentChangeKind;

const storage::Revision kBase(6), kNext(7);

Change summary(std::vector<Operation> ops) {
  return Change::from_operations(kBase, kNext, ops);
}

Operation set(ComponentOwner owner, std::string_view k, bool before, bool after) {
  std::optional<StoredComponent> b, a;
  if (before) b = visibility().to_stored();
  if (after) a = geometry().to_stored();
  return Operation::SetComponent{std::move(owner), key(k), b, a};
}

Operation insert(const EntityId& entity) {
  return Operation::InsertEntity{P, entity, A, 0, stored(list({{kMark, geometry()}}))};
}
Operation remove(const EntityId& entity) {
  return Operation::RemoveLeaf{P, entity, A, 0, {}};
}

TEST(ChangeSummary, NoOperations) {
  const Change change = summary({});
  EXPECT_EQ(change.base_revision, kBase);
  EXPECT_EQ(change.revision, kNext);
  EXPECT_TRUE(change.entities.empty());
  EXPECT_TRUE(change.structure.empty());
  EXPECT_TRUE(change.components.empty());
  EXPECT_TRUE(change.relations.empty());
}

TEST(ChangeSummary, EntitiesAndStructure) {
  const auto entity = ComponentOwner::for_entity(FRESH);
  struct Case {
    const char* name;
    std::vector<Operation> ops;
    std::vector<EntityChange> entities;
    std::vector<EntityId> structure;
    std::vector<ComponentChange> components;
  };
  const std::vector<Case> cases = {
      // Inserted once; the components it came with are not listed, the one set after it is.
      {"insert then set",
       {insert(FRESH), set(entity, "dev.example.shown", false, true)},
       {{FRESH, EntityChangeKind::Inserted}},
       {P, FRESH},
       {{key("dev.example.shown"), entity, Kind::Inserted}}},
      {"insert then remove", {insert(FRESH), remove(FRESH)}, {}, {P, FRESH}, {}},
      {"remove then insert", {remove(Z), insert(Z)}, {}, {P, Z}, {}},
      {"remove, insert, remove",
       {remove(Z), insert(Z), remove(Z)},
       {{Z, EntityChangeKind::Removed}},
       {P, Z},
       {}},
      {"pages",
       {Operation::InsertPage{NEW_PAGE, 0, {}}, Operation::MovePage{Q, 1, 0},
        Operation::RemovePage{EMPTY, 2, {}}},
       {{EMPTY, EntityChangeKind::Removed}, {NEW_PAGE, EntityChangeKind::Inserted}},
       {Q, EMPTY, NEW_PAGE},
       {}},
      // The entity, both pages and both parents, each once: in the second move P is the old
      // page and the old parent, Q the new page and the new parent.
      {"move to another page",
       {Operation::MoveEntity{X, P, A, 0, Q, Q1, 0}, Operation::MoveEntity{Y, P, P, 1, Q, Q, 0}},
       {},
       {P, Q, A, X, Y, Q1},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Change change = summary(c.ops);
    EXPECT_EQ(change.entities, c.entities);
    EXPECT_EQ(change.structure, c.structure);
    EXPECT_EQ(change.components, c.components);
    EXPECT_TRUE(change.relations.empty());
  }
}

TEST(ChangeSummary, ComponentsKeepTheLastKindInOwnerThenKeyOrder) {
  const auto x = ComponentOwner::for_entity(X);
  const auto a = ComponentOwner::for_entity(A);
  const auto link = ComponentOwner::for_relation(LINK);
  const auto project = ComponentOwner::project();
  const Change change = summary({
      set(x, "dev.example.b", false, true),
      set(x, "dev.example.b", true, true),  // absent, present, changed: Updated once
      set(link, kMark, true, false), set(x, "dev.example.a", true, false),
      set(project, kMark, false, false),  // both absent counts as Updated
      set(a, kMark, false, true), set(x, kMark, true, false),
      set(x, kMark, false, true),  // removed, then set again: the last kind wins
  });
  // The project, then A (eid 10) before X (eid 11), then the relation; keys in byte order.
  const std::vector<ComponentChange> expected = {
      {key(kMark), project, Kind::Updated},     {key(kMark), a, Kind::Inserted},
      {key("dev.example.a"), x, Kind::Removed}, {key("dev.example.b"), x, Kind::Updated},
      {key(kMark), x, Kind::Inserted},          {key(kMark), link, Kind::Removed},
  };
  EXPECT_EQ(change.components, expected);
  EXPECT_TRUE(change.entities.empty());
  EXPECT_TRUE(change.structure.empty());
}

TEST(ChangeSummary, Relations) {
  const Relation value = relation(kLink, A, Q1);
  const Change change = summary({
      Operation::InsertRelation{FRESH_LINK, value, {}},
      Operation::SetRelation{FRESH_LINK, value, value},  // inserted, then re-valued: Inserted
      Operation::InsertRelation{NO_RELATION, value, {}},
      Operation::RemoveRelation{NO_RELATION, value, {}},  // inserted, then removed: Removed
      Operation::SetRelation{LINK, value, value}, Operation::RemoveRelation{SAME_PAGE, value, {}},
      Operation::InsertRelation{SAME_PAGE, value, {}},  // the last insertion or removal wins
  });
  const std::vector<RelationChange> expected = {
      {LINK, RelationChangeKind::Updated},
      {SAME_PAGE, RelationChangeKind::Inserted},
      {FRESH_LINK, RelationChangeKind::Inserted},
      {NO_RELATION, RelationChangeKind::Removed},
  };
  EXPECT_EQ(change.relations, expected);
}

TEST(ComponentOwner, OrderAndEncodedForm) {
  const auto project = ComponentOwner::project();
  const auto low = ComponentOwner::for_entity(eid(1));
  const auto high = ComponentOwner::for_entity(eid(2));
  // rid() ids start with A0, below eid()'s E0: the kind orders first, not the bytes.
  const auto relation = ComponentOwner::for_relation(rid(1));
  EXPECT_LT(project, low);
  EXPECT_LT(low, high);
  EXPECT_LT(high, relation);
  EXPECT_TRUE(project.is_project());
  EXPECT_EQ(*high.entity(), eid(2));
  EXPECT_EQ(high.relation(), nullptr);

  base::Writer p;
  project.write(p);
  EXPECT_EQ(hex_of(p.bytes()), "0100");
  base::Writer e;
  low.write(e);
  EXPECT_EQ(hex_of(e.bytes()), "010101" + hex_of(eid(1).bytes()));
  base::Writer r;
  relation.write(r);
  EXPECT_EQ(r.bytes().size(), 19u);
  EXPECT_EQ(hex_of(r.bytes()).substr(0, 6), "010201");
}

}  // namespace
}  // namespace tovana::scene
