// Whole-state validation, and the same page rules on the pages a commit touched.

#include "fixtures.hpp"
#include "scene/schema.hpp"

namespace tovana::scene::validate_test {
namespace {

using namespace testing;

const EntityId P = eid(1), Q = eid(2);

// A chain of `levels` levels counting the page root, on page P.
Scene chain(std::size_t levels) {
  Scene s;
  s.page(P);
  EntityId parent = P;
  for (std::size_t i = 1; i < levels; ++i)
    parent = s.add(parent, eid(100 + static_cast<std::uint32_t>(i)));
  return s;
}

TEST(Validate, DepthCountsThePageRoot) {
  EXPECT_TRUE(chain(256).state.validate().has_value());
  EXPECT_EQ(text_of(chain(257).state.validate()),
            invalid("project hierarchy exceeds maximum depth"));
}

TEST(Validate, PageMarkersAndOrigins) {
  {
    Scene s;
    ASSERT_TRUE(s.state.insert_page(P, 0, list({{Page::kKey, page_marker()}})).has_value());
    EXPECT_EQ(text_of(s.state.validate()), invalid("entity origin is missing"));
  }
  {
    Scene s;
    ASSERT_TRUE(s.state.insert_page(P, 0, plain()).has_value());
    EXPECT_EQ(text_of(s.state.validate()), invalid("page marker is missing"));
  }
  {
    Scene s;
    s.page(P);
    s.add(P, eid(10), page_components());
    EXPECT_EQ(text_of(s.state.validate()), invalid("nested entity carries a page marker"));
  }
  {
    Scene s;
    s.page(P);
    s.add(P, eid(10), ComponentList());
    EXPECT_EQ(text_of(s.state.validate()), invalid("entity origin is missing"));
  }
}

TEST(Validate, FirstFaultInOrderWins) {
  // Faults, from last to first in the order of the checks; each step adds an earlier one.
  Scene s = chain(257);
  s.page(Q);
  s.add(Q, eid(20));
  s.relate(rid(1), relation("dev.example.link", eid(20), P));
  ASSERT_TRUE(s.state.remove_leaf(eid(20)).has_value());
  const std::vector<std::pair<std::function<void(State&)>, std::string>> steps = {
      {[](State&) {}, invalid("project hierarchy exceeds maximum depth")},
      {[](State& st) {
         ASSERT_TRUE(
             st.set_entity_component(eid(150), key(Typography::kKey), typography()).has_value());
       },
       invalid("entity " + eid(150).to_string() + " has typography but is not a text layer")},
      {[](State& st) {
         ASSERT_TRUE(st.remove_entity_component(eid(120), EntityOrigin::kKey).has_value());
       },
       invalid("entity origin is missing")},
      {[](State& st) { ASSERT_TRUE(st.remove_entity_component(P, Page::kKey).has_value()); },
       invalid("page marker is missing")},
      {[](State& st) {
         st.set_project_component(key(Page::kKey), ComponentRecord::create(9, {}).value());
       },
       "component dev.tovana.page has unsupported schema 9"},
  };
  // With the depth fixed, the relation left behind by a removed endpoint is reported.
  {
    Scene fixed = chain(256);
    fixed.page(Q);
    fixed.add(Q, eid(20));
    fixed.relate(rid(1), relation("dev.example.link", eid(20), P));
    ASSERT_TRUE(fixed.state.remove_leaf(eid(20)).has_value());
    EXPECT_EQ(text_of(fixed.state.validate()), invalid("relation endpoint is missing"));
  }
  for (const auto& [change, message] : steps) {
    change(s.state);
    EXPECT_EQ(text_of(s.state.validate()), message);
  }
}

TEST(Validate, TouchedPagesAreHeldToTheLoadRules) {
  Scene s = chain(257);
  s.page(Q);
  s.add(Q, eid(20), ComponentList());
  const std::vector<EntityId> p{P}, q{Q}, neither{eid(3)};
  EXPECT_EQ(text_of(s.state.validate_pages(p)), invalid("project hierarchy exceeds maximum depth"));
  EXPECT_EQ(text_of(s.state.validate_pages(q)), invalid("entity origin is missing"));
  // A page the commit removed is no longer there to check.
  EXPECT_TRUE(s.state.validate_pages(neither).has_value());

  Scene ok = chain(3);
  ok.page(Q);
  ok.add(Q, eid(20), page_components());
  const std::vector<EntityId> both{P, Q};
  EXPECT_EQ(text_of(ok.state.validate_pages(both)), invalid("nested entity carries a page marker"));
  EXPECT_TRUE(ok.state.validate_pages(p).has_value());
}

// A page of 80,000 siblings (how fast that loads is measured in bench/scene): every sibling is
// still judged by where it stands.
TEST(Validate, ManySiblingsAreEachJudgedByTheirParent) {
  constexpr std::uint32_t kSiblings = 80'000;
  const EntityId text_group_id = eid(10), layer = eid(11);
  Scene s;
  s.page(P);
  s.add(P, text_group_id,
        list({{EntityOrigin::kKey, origin()},
              {Group::kKey, group()},
              {TextGroup::kKey, text_group("en")}}));
  s.add(text_group_id, layer,
        list({{EntityOrigin::kKey, origin()}, {TextLayout::kKey, text_layout()}}));
  for (std::uint32_t i = 0; i < kSiblings; ++i) {
    ASSERT_TRUE(s.state.insert_entity(P, eid(1000 + i), P, 1 + i, plain()).has_value());
  }
  // The last sibling is a text layer outside the text group: the first fault in pre-order, met
  // once every other sibling has passed.
  const EntityId last = eid(1000 + kSiblings - 1);
  ASSERT_TRUE(s.state.set_entity_component(last, key(TextLayout::kKey), text_layout()).has_value());
  EXPECT_EQ(text_of(decode_scene(project_id(), storage::Revision(1), bytes_of(s.state))),
            invalid("text layer " + last.to_string() + " is not contained by a page text group"));
  ASSERT_TRUE(s.state.remove_entity_component(last, TextLayout::kKey).has_value());
  EXPECT_TRUE(s.state.validate().has_value());
}

// Whole-page validation reads a page's text groups once; each text group is still judged against
// the others exactly as validate_entity on its own judges it.
TEST(Validate, TextGroupsAreJudgedAgainstTheOthersOfTheirPage) {
  const EntityId t1 = eid(10), t2 = eid(11), t3 = eid(12);
  auto text_group_with = [](ComponentRecord record) {
    return list(
        {{EntityOrigin::kKey, origin()}, {Group::kKey, group()}, {TextGroup::kKey, record}});
  };
  const ComponentRecord unreadable = ComponentRecord::create(1, {9}).value();
  struct Case {
    const char* name;
    ComponentRecord first, second, third;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"distinct", text_group("en"), text_group("fr"), text_group("de"), kOk},
      {"first and third share a language", text_group("en"), text_group("fr"), text_group("en"),
       invalid("page " + P.to_string() + " contains two text groups for en")},
      {"a later one does not decode", text_group("en"), unreadable, text_group("en"),
       "A deserialization error occured: Invalid revision `9` for type `TextGroup`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.page(P);
    s.add(P, t1, text_group_with(c.first));
    s.add(P, t2, text_group_with(c.second));
    s.add(P, t3, text_group_with(c.third));
    EXPECT_EQ(text_of(s.state.validate()), c.message);
    const auto groups = schema::PageTextGroups::of(s.state, P);
    for (const EntityId& id : {t1, t3}) {
      EXPECT_EQ(text_of(schema::validate_entity(s.state, id, groups)),
                text_of(schema::validate_entity(s.state, id)));
    }
  }
}

}  // namespace
}  // namespace tovana::scene::validate_test
