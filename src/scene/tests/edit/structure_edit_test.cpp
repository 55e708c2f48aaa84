// Positions and the structural operations of an edit: what they change, record and observe, and
// the ownership rules of removals on a pipeline edit.

#include "scene/tests/edit/edit_fixture.hpp"

#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

// Tests share EditFixture's one_page() snapshot and its page_, first_ and second_ ids, and each
// test builds its own edits from it.
class StructureEditTest : public EditFixture {};

// Builds the message expected for an id that is not in the hierarchy; set_page also gives this
// message when passed a non-page.
std::string missing(const EntityId& id) {
  return fmt::format("entity {} is not part of the project hierarchy", id.to_string());
}

TEST(PositionTest, ResolvesAmongTheSiblingsAroundTheEntity) {
  const EntityId a = EntityId::create(), b = EntityId::create(), c = EntityId::create();
  const EntityId stranger = EntityId::create();
  const std::vector<EntityId> siblings{a, b, c};
  // Each case pairs a position and an optional excluded sibling with either the index or the error
  // expected from resolve_position.
  struct Case {
    Position position;
    std::optional<EntityId> excluded;
    Result<std::size_t> expected;
  };
  // Wraps the text as an invalid error, so the failing cases are compared by message at the check
  // below.
  auto fails = [](std::string text) -> Result<std::size_t> {
    return make_unexpected(Error::invalid(std::move(text)));
  };
  // Against siblings a, b, c, Last gives 3, one past the end. With a excluded the list is b, c, so
  // Last gives 2, Before{c} gives 1 and After{b} gives 1. An anchor outside the list is refused,
  // and so is the excluded entity itself.
  const std::vector<Case> cases = {
      {Position::First{}, std::nullopt, 0},
      {Position::Last{}, std::nullopt, 3},
      {Position::Before{a}, std::nullopt, 0},
      {Position::Before{c}, std::nullopt, 2},
      {Position::After{a}, std::nullopt, 1},
      {Position::After{c}, std::nullopt, 3},
      {Position::Last{}, a, 2},
      {Position::Before{c}, a, 1},
      {Position::After{b}, a, 1},
      {Position::Before{stranger}, std::nullopt, fails("before anchor is not a sibling")},
      {Position::After{stranger}, std::nullopt, fails("after anchor is not a sibling")},
      {Position::Before{b}, b, fails("before anchor is not a sibling")},
      {Position::After{b}, b, fails("after anchor is not a sibling")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Tags each failure with the index of its case.
    SCOPED_TRACE(i);
    auto got = resolve_position(siblings, cases[i].position, cases[i].excluded);
    if (cases[i].expected) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *cases[i].expected);
    } else {
      EXPECT_EQ(error_of(got), cases[i].expected.error().message());
    }
  }
  // With no siblings, Last resolves to 0; this call leaves out the excluded argument.
  EXPECT_EQ(resolve_position({}, Position::Last{}).value(), 0u);
  // Pins the value tag() returns for an After position, so changing that numbering fails here.
  EXPECT_EQ(Position(Position::After{a}).tag(), 3u);
}

TEST_F(StructureEditTest, AddPageRecordsItsComponentsAndOrigin) {
  Snapshot base = one_page();
  Edit edit = base.edit_as(kDetection);
  // Inserting at First in a one-page project gives index 0 and puts the new page ahead of page_.
  const EntityId page = edit.add_page(page_value("2"), Position::First{}).value();
  ASSERT_EQ(edit.operations().size(), 1u);
  const auto* insert = edit.operations()[0].get<Operation::InsertPage>();
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->page, page);
  EXPECT_EQ(insert->index, 0u);
  // Components are recorded with the origin first and the page second.
  ASSERT_EQ(insert->components.size(), 2u);
  EXPECT_EQ(insert->components[0].key.text(), EntityOrigin::kKey);
  EXPECT_EQ(insert->components[1].key.text(), Page::kKey);
  EXPECT_EQ(edit.state().page_order(), (std::vector<EntityId>{page, page_}));
  // The insert observes the page order at the base's version, not the working state's.
  EXPECT_EQ(*edit.observations().begin(),
            Observation(Observation::PageOrder{base.state().page_order_version()}));

  Snapshot after = finished(std::move(edit));
  // After finishing, the new page carries the edit's generated origin, while the existing page
  // stays user-owned.
  EXPECT_EQ(after.component<EntityOrigin>(page).value()->origin, Origin::generated(kDetection));
  EXPECT_TRUE(after.component<EntityOrigin>(page_).value()->origin.is_user());

  // A refused page keeps the page-order observation and records nothing else.
  Edit bad = after.edit();
  // The label and dimensions given here are refused by the page check before anything is recorded.
  EXPECT_EQ(error_of(bad.add_page(Page{"x", 0, 10}, Position::Last{})),
            "invalid project: page label or dimensions are invalid");
  // Before{first_} is refused because first_ is not one of the pages at the project root.
  EXPECT_EQ(error_of(bad.add_page(page_value(), Position::Before{first_})),
            "invalid project: before anchor is not a sibling");
  EXPECT_TRUE(bad.operations().empty());
  EXPECT_EQ(bad.observations().size(), 1u);
}

TEST_F(StructureEditTest, SetPage) {
  Snapshot base = one_page();
  Edit edit = base.edit_as(kOcr);
  // Writing the value the page already has succeeds but adds no operation.
  ASSERT_TRUE(edit.set_page(page_, page_value("1")));
  EXPECT_TRUE(edit.operations().empty()) << "an equal value records nothing";
  ASSERT_TRUE(edit.set_page(page_, page_value("cover")));
  EXPECT_EQ(edit.operations().size(), 1u);
  // first_ is an entity, not a page, and set_page reports it with the same message as an unknown
  // id.
  EXPECT_EQ(error_of(edit.set_page(first_, page_value())), missing(first_));
  // set_page adds no observation, even after it records a change.
  EXPECT_TRUE(edit.observations().empty());
}

TEST_F(StructureEditTest, AddEntityObservesTheBaseChildren) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  const EntityId a = edit.add_entity(page_, Position::First{}).value();
  const EntityId b = edit.add_entity(page_, Position::After{a}).value();
  // Adding under a, which this edit created, observes nothing, because a has no base children.
  const EntityId under_new = edit.add_entity(a, Position::Last{}).value();
  // a goes first and b right after it, so the base children follow at indices 2 and 3.
  EXPECT_EQ(edit.state().child_ids(page_).value(), (std::vector<EntityId>{a, b, first_, second_}));
  EXPECT_EQ(edit.state().child_ids(a).value(), (std::vector<EntityId>{under_new}));
  // One observation: the page's children as the base had them.
  ASSERT_EQ(edit.observations().size(), 1u);
  EXPECT_EQ(*edit.observations().begin(),
            Observation(Observation::Children{page_, {first_, second_}}));
  // Operation 1 is b's insertion: index 1 under page_, carrying only the origin component.
  const auto* insert = edit.operations()[1].get<Operation::InsertEntity>();
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->index, 1u);
  EXPECT_EQ(insert->parent, page_);
  EXPECT_EQ(insert->page, page_);
  ASSERT_EQ(insert->components.size(), 1u);
  EXPECT_EQ(insert->components[0].key.text(), EntityOrigin::kKey);

  const EntityId nobody = EntityId::create();
  EXPECT_EQ(error_of(edit.add_entity(nobody, Position::Last{})), missing(nobody));
}

TEST_F(StructureEditTest, MovingPages) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  // Adds a second page at the end, giving the page order page_, last.
  const EntityId last = setup.add_page(page_value("2"), Position::Last{}).value();
  Snapshot two = finished(std::move(setup));

  Edit edit = two.edit();
  // The moved page is excluded from the siblings it is placed among, so it cannot serve as its own
  // anchor.
  EXPECT_EQ(error_of(edit.move_entity(last, std::nullopt, Position::Before{last})),
            "invalid project: before anchor is not a sibling");
  // last is already at the end, so this move neither records nor observes anything.
  ASSERT_TRUE(edit.move_entity(last, std::nullopt, Position::Last{}));
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_TRUE(edit.observations().empty());
  // A page keeps a null parent; naming page_ as its parent is refused.
  EXPECT_EQ(error_of(edit.move_entity(last, page_, Position::Last{})),
            "invalid project: pages must remain at the project root");

  ASSERT_TRUE(edit.move_entity(last, std::nullopt, Position::First{}));
  EXPECT_EQ(edit.state().page_order(), (std::vector<EntityId>{last, page_}));
  ASSERT_EQ(edit.operations().size(), 1u);
  // The page goes from index 1 to index 0 in the page order.
  EXPECT_EQ(edit.operations()[0], Operation(Operation::MovePage{last, 1, 0}));
  EXPECT_EQ(*edit.observations().begin(),
            Observation(Observation::PageOrder{two.state().page_order_version()}));
}

TEST_F(StructureEditTest, MovingEntities) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  // child sits under first_ and is used below to test for cycles.
  const EntityId child = setup.add_entity(first_, Position::Last{}).value();
  const EntityId other_page = setup.add_page(page_value("2"), Position::Last{}).value();
  Snapshot tree = finished(std::move(setup));

  Edit edit = tree.edit();
  // first_ is already first under page_, so nothing is recorded or observed.
  ASSERT_TRUE(edit.move_entity(first_, page_, Position::First{}));
  EXPECT_TRUE(edit.operations().empty()) << "already first";
  EXPECT_TRUE(edit.observations().empty());
  // A null parent means the project root, and only pages may use it.
  EXPECT_EQ(error_of(edit.move_entity(first_, std::nullopt, Position::Last{})),
            "invalid project: only pages may use the project root");
  // child is under first_, so neither it nor first_ itself can become first_'s parent; both are
  // refused before anything is recorded.
  EXPECT_EQ(error_of(edit.move_entity(first_, child, Position::Last{})),
            "hierarchy operation would create a cycle");
  EXPECT_EQ(error_of(edit.move_entity(first_, first_, Position::Last{})),
            "hierarchy operation would create a cycle");
  EXPECT_TRUE(edit.operations().empty());

  // With first_ excluded, page_'s siblings are just second_, so After{second_} resolves to index
  // 1.
  ASSERT_TRUE(edit.move_entity(first_, page_, Position::After{second_}));
  EXPECT_EQ(edit.state().child_ids(page_).value(), (std::vector<EntityId>{second_, first_}));
  ASSERT_EQ(edit.operations().size(), 1u);
  // Both placements are recorded: under page_ at index 0 before the move and at index 1 after it.
  EXPECT_EQ(edit.operations()[0],
            Operation(Operation::MoveEntity{first_, page_, page_, 0, page_, page_, 1}));
  // The moved entity and its parent are both touched.
  EXPECT_EQ(edit.touched().count(first_) + edit.touched().count(page_), 2u);

  // To another page with its subtree; the base's children of both parents are observed.
  ASSERT_TRUE(edit.move_entity(first_, other_page, Position::Last{}));
  // child moves with first_, so its page follows to other_page.
  EXPECT_EQ(edit.state().page_for(child).value(), other_page);
  // first_ leaves index 1 of page_, where the previous move put it, and lands at 0 in the empty
  // other_page.
  EXPECT_EQ(edit.operations()[1],
            Operation(Operation::MoveEntity{first_, page_, page_, 1, other_page, other_page, 0}));
  EXPECT_EQ(edit.observations().size(), 2u);
  // The new observation is other_page's children as the base had them, which is an empty list.
  EXPECT_TRUE(edit.observations().count(Observation::Children{other_page, {}}));
  ASSERT_TRUE(std::move(edit).finish());
}

TEST_F(StructureEditTest, RemovingAPageRemovesRelationsThenLeavesThenThePage) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  const RelationId link =
      setup.add_relation(RelationKind::create("dev.example.link").value(), first_, second_).value();
  Snapshot linked = finished(std::move(setup));

  Edit edit = linked.edit();
  // Removing the page cascades: first the relation, then each child as a leaf, then the page
  // itself.
  ASSERT_TRUE(edit.remove_entity(page_));
  std::vector<std::uint32_t> kinds;
  for (const Operation& op : edit.operations())
    kinds.push_back(op.kind());
  // Kinds are compared as raw numbers; the get calls below confirm which operation each one is.
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{8, 4, 4, 1}));
  EXPECT_EQ(edit.operations()[0].get<Operation::RemoveRelation>()->relation, link);
  // Leaves are removed in reverse child order, second_ before first_.
  EXPECT_EQ(edit.operations()[1].get<Operation::RemoveLeaf>()->entity, second_);
  EXPECT_EQ(edit.operations()[2].get<Operation::RemoveLeaf>()->entity, first_);
  const auto* page = edit.operations()[3].get<Operation::RemovePage>();
  ASSERT_NE(page, nullptr);
  // The page removal records both of its components.
  EXPECT_EQ(page->components.size(), 2u);
  // There are two observations, in this order: the base's page order and the base version of
  // page_.
  EXPECT_EQ(std::vector<Observation>(edit.observations().begin(), edit.observations().end()),
            (std::vector<Observation>{
                Observation::PageOrder{linked.state().page_order_version()},
                Observation::Page{page_, linked.state().page(page_).value()->version()}}));
  Snapshot after = finished(std::move(edit));
  EXPECT_TRUE(after.state().page_order().empty());
  EXPECT_EQ(after.state().relation_count(), 0u);
}

TEST_F(StructureEditTest, RemovingAnEntityTakesRelationsFromOutsideAndTouchesTheirEnds) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  const EntityId inner = setup.add_entity(first_, Position::Last{}).value();
  // The relation runs from second_ to inner, a child of first_.
  setup.add_relation(RelationKind::create("dev.example.link").value(), second_, inner).value();
  Snapshot linked = finished(std::move(setup));

  Edit edit = linked.edit();
  // Removing first_ takes inner with it, so the relation into inner is removed first; there are
  // three operations in all.
  ASSERT_TRUE(edit.remove_entity(first_));
  EXPECT_EQ(edit.operations()[0].kind(), 8u);
  EXPECT_EQ(edit.operations().size(), 3u);
  EXPECT_TRUE(edit.touched().count(second_)) << "the far end of the removed relation";
  // The removed entity itself is not touched.
  EXPECT_FALSE(edit.touched().count(first_));
}

TEST_F(StructureEditTest, TextGroupsAreNeverRemoved) {
  Edit setup = empty().edit();
  const TextScene ids = build_text_scene(setup);
  Snapshot base = finished(std::move(setup));
  // Takes the edit by value, so each call works on a fresh edit.
  auto refuses = [&](Edit edit) {
    EXPECT_EQ(error_of(edit.remove_entity(ids.group)),
              "invalid project: a page text group cannot be removed");
    EXPECT_TRUE(edit.operations().empty());
    EXPECT_TRUE(edit.observations().empty());
  };
  // User and pipeline edits are refused alike.
  refuses(base.edit());
  refuses(base.edit_as(kDetection));
  // The whole page, text group included, may go.
  Edit whole = base.edit();
  ASSERT_TRUE(whole.remove_entity(ids.page));
  ASSERT_TRUE(std::move(whole).finish());
}

TEST_F(StructureEditTest, PipelineRemovalsFollowTheLifecycleOrigins) {
  Snapshot base = one_page();
  Edit stage = base.edit_as(kDetection);
  // Builds a subtree: mine and below come from kDetection, then kOcr adds by_ocr under mine.
  const EntityId mine = stage.add_entity(page_, Position::Last{}).value();
  const EntityId below = stage.add_entity(mine, Position::Last{}).value();
  Snapshot generated = finished(std::move(stage));
  Edit other = generated.edit_as(kOcr);
  const EntityId by_ocr = other.add_entity(mine, Position::Last{}).value();
  Snapshot mixed = finished(std::move(other));

  // Same producer with another detail: its own entities may go, until one of another producer.
  Edit edit = mixed.edit_as(producer(kDetection.producer.text(), "v2"));
  // The error names by_ocr, the entity of another producer in mine's subtree, rather than mine
  // itself.
  EXPECT_EQ(error_of(edit.remove_entity(mine)),
            fmt::format("component authorship conflict: producer {} owns entity {}, not {}",
                        kOcr.producer.text(), by_ocr.to_string(), kDetection.producer.text()));
  // first_ is user-owned, and a pipeline edit may not remove it.
  EXPECT_EQ(
      error_of(edit.remove_entity(first_)),
      fmt::format("component authorship conflict: pipeline cannot remove user-owned entity {}",
                  first_.to_string()));
  EXPECT_TRUE(edit.operations().empty());
  // below has no children and shares this edit's producer, so it can be removed.
  ASSERT_TRUE(edit.remove_entity(below));

  // A promoted entity in the subtree keeps the whole subtree.
  Edit promote = generated.edit();
  ASSERT_TRUE(promote.promote_entity_to_user(below));
  Snapshot promoted = finished(std::move(promote));
  Edit again = promoted.edit_as(kDetection);
  // The error names below, the user-owned descendant, even though the removal targeted mine.
  EXPECT_EQ(
      error_of(again.remove_entity(mine)),
      fmt::format("component authorship conflict: pipeline cannot remove user-owned entity {}",
                  below.to_string()));
  EXPECT_TRUE(again.operations().empty());
}

TEST_F(StructureEditTest, AnEntityWithoutLifecycleOriginIsOnlyRemovedByTheUser) {
  Snapshot base = one_page();
  State state = base.state();
  const EntityId bare = EntityId::create();
  // Inserted straight into the state with an empty component list, so bare has no lifecycle
  // origin.
  ASSERT_TRUE(state.insert_entity(page_, bare, page_, 0, ComponentList{}));
  Snapshot odd = snapshot(std::move(state));
  Edit stage = odd.edit_as(kDetection);
  // A pipeline edit needs that origin to decide ownership, so it refuses with an invalid-project
  // error.
  const Status refused = stage.remove_entity(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<Error::Invalid>());
  EXPECT_EQ(refused.error().message(), "invalid project: entity lifecycle origin is missing");
  Edit user = odd.edit();
  // A user edit removes it all the same.
  EXPECT_TRUE(user.remove_entity(bare));
}

TEST_F(StructureEditTest, Relations) {
  Snapshot base = one_page();
  const RelationKind link = RelationKind::create("dev.example.link").value();
  Edit edit = base.edit();
  const EntityId nobody = EntityId::create(), nowhere = EntityId::create();
  // Endpoints are checked in order; when both are unknown, the first one is reported.
  EXPECT_EQ(error_of(edit.add_relation(link, nobody, nowhere)), missing(nobody));
  EXPECT_EQ(error_of(edit.add_relation(link, first_, nowhere)), missing(nowhere));
  // first_ and second_ do not satisfy the endpoint rule of the presents kind.
  EXPECT_EQ(error_of(edit.add_relation(semantics::kPresents.kind(), first_, second_)),
            "invalid project: relation dev.tovana.relation.presents has incompatible endpoints");
  const RelationId made = edit.add_relation(link, first_, second_).value();
  ASSERT_EQ(edit.operations().size(), 1u);
  const auto* insert = edit.operations()[0].get<Operation::InsertRelation>();
  ASSERT_NE(insert, nullptr);
  // A user edit stamps the relation as user-owned; adding it records no observation and touches
  // neither end.
  EXPECT_TRUE(insert->value.origin.is_user());
  EXPECT_TRUE(insert->components.empty());
  EXPECT_TRUE(edit.observations().empty());
  EXPECT_TRUE(edit.touched().empty());
  Snapshot linked = finished(std::move(edit));

  Edit stage = linked.edit_as(kOcr);
  // A pipeline edit cannot remove a relation the user made.
  EXPECT_EQ(error_of(stage.remove_relation(made)),
            "component authorship conflict: pipeline cannot overwrite or remove a user-owned "
            "component");
  const RelationId own = stage.add_relation(link, second_, first_).value();
  // The stage's own relation carries the edit's generated origin, so the stage may remove it.
  EXPECT_EQ(stage.state().relation(own)->relation.origin, Origin::generated(kOcr));
  ASSERT_TRUE(stage.remove_relation(own));
  // A second removal of the same relation finds nothing.
  EXPECT_EQ(error_of(stage.remove_relation(own)),
            fmt::format("relation {} was not found", own.to_string()));
  // The user removes whatever anyone made.
  Edit user = linked.edit();
  ASSERT_TRUE(user.remove_relation(made));
  EXPECT_EQ(user.operations()[0].get<Operation::RemoveRelation>()->relation, made);
}

}  // namespace
}  // namespace tovana::scene
