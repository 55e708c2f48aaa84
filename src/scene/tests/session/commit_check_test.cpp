// The check of what a commit's operations touched: the load rules of touched pages and of every
// relation with an end on them or on a removed entity.

#include "scene/commit_check.hpp"
#include "scene/tests/history/history_fixtures.hpp"

#include <string>
#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

struct Case {
  std::string name;
  std::vector<Operation> operations;
  std::string expected;
};

TEST(CommitCheck, RefusesWhatWouldNotOpenAgainAndOnlyLooksAtWhatWasTouched) {
  const State base = history_scene();
  const StoredComponents leaf_q1 = components_of(base, Q1);
  const StoredComponents page_empty = components_of(base, EMPTY);
  // A page whose marker is gone fails whole-state validation; only touching it is refused.
  State broken = base;
  ASSERT_TRUE(broken.remove_entity_component(EMPTY, Page::kKey).has_value());

  const std::vector<Case> cases = {
      {"the origin of an entity removed",
       {set_entity(base, Y, EntityOrigin::kKey, std::nullopt)},
       invalid("entity origin is missing")},
      {"the page marker removed",
       {set_entity(base, Q, Page::kKey, std::nullopt)},
       invalid("page marker is missing")},
      {"a relation's target removed",
       {Operation::RemoveLeaf{Q, Q1, Q, 0, leaf_q1}},
       invalid("relation endpoint is missing")},
      {"a page removed under a relation",
       {Operation::InsertRelation{FRESH_LINK, relation(kLink, Y, EMPTY), {}},
        Operation::RemovePage{EMPTY, 2, page_empty}},
       invalid("relation endpoint is missing")},
      {"an entity added with its origin",
       {Operation::InsertEntity{P, FRESH, A, 0, stored(plain())}},
       kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_operations(base, c.operations);
    ASSERT_TRUE(result.has_value()) << text_of(result);
    EXPECT_EQ(text_of(validate_touched(*result, c.operations)), c.expected);
  }

  const std::vector<Operation> elsewhere = {set_entity(broken, Y, kMark, geometry())};
  auto result = apply_operations(broken, elsewhere);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text_of(validate_touched(*result, elsewhere)), kOk);
  const std::vector<Operation> there = {Operation::MovePage{EMPTY, 2, 0}};
  result = apply_operations(broken, there);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text_of(validate_touched(*result, there)), invalid("page marker is missing"));
}

}  // namespace
}  // namespace tovana::scene
