// Whole-state validation: the rules the changes of a State do not keep by themselves.

#include "scene/schema.hpp"
#include "scene/state.hpp"

#include <optional>

namespace tovana::scene {

namespace {

// Counting the page root as the first level.
constexpr std::size_t kMaxDepth = 256;

}  // namespace

// Checks the project components first, then the pages in page_order_ order, then every relation.
// It returns the first failure it meets; a valid state yields an empty Status.
Status State::validate() const {
  // Blob availability is the storage layer's check, so every blob reference counts as satisfied.
  const ReferenceContext context([this](const EntityId& id) { return contains_entity(id); },
                                 [](const storage::BlobId&) { return true; });
  TRY(schema::validate_components(*project_components_, context));
  // Pages are checked in page_order_ order, so when two pages are bad, the one earlier in that
  // order is reported.
  for (const EntityId& page : *page_order_)
    TRY(validate_page(page, context));

  // The for_each callback returns nothing, so the first relation error is parked here, and the
  // guard below turns every later callback into a no-op.
  std::optional<Error> failure;
  relations_.for_each([&](const RelationId&, const std::shared_ptr<RelationState>& r) {
    if (failure) return;
    Status status = schema::validate_relation(*this, r->relation, context);
    // A relation's components are checked only when the relation itself passed, so each relation
    // yields at most one error.
    if (status) status = schema::validate_components(r->components, context);
    if (!status) failure = std::move(status).error();
  });
  if (failure) return make_unexpected(*std::move(failure));
  return {};
}

// Checks only the listed pages, with the same reference context as validate. Ids no longer in
// pages_ are skipped rather than reported, and project components and relations are not checked
// here.
Status State::validate_pages(std::span<const EntityId> pages) const {
  const ReferenceContext context([this](const EntityId& id) { return contains_entity(id); },
                                 [](const storage::BlobId&) { return true; });
  for (const EntityId& page : pages) {
    if (!pages_.contains(page)) continue;
    TRY(validate_page(page, context));
  }
  return {};
}

// Requires the Page marker on the root, then walks every node in preorder, then bounds the depth
// of the hierarchy.
Status State::validate_page(const EntityId& page_id, const ReferenceContext& context) const {
  const PageState* page = TRY(this->page(page_id));
  const EntityNode* root = TRY(page->entity(page_id));
  if (!root->components.contains(Page::kKey)) {
    return make_unexpected(Error::invalid("page marker is missing"));
  }
  // Built once per page and shared by every entity check in the loop below.
  const schema::PageTextGroups groups = schema::PageTextGroups::of(*this, page_id);
  for (LocalEntityKey key : page->preorder(page->root())) {
    const EntityNode& node = page->node(key);
    if (!node.components.contains(EntityOrigin::kKey)) {
      return make_unexpected(Error::invalid("entity origin is missing"));
    }
    // Only the root, whose id equals page_id, may carry the Page marker.
    if (node.id != page_id && node.components.contains(Page::kKey)) {
      return make_unexpected(Error::invalid("nested entity carries a page marker"));
    }
    TRY(schema::validate_components(node.components, context));
    TRY(schema::validate_entity(*this, *page, node, groups));
  }

  // The depth walk uses an explicit stack rather than recursion. The root starts at depth 1, so a
  // chain of 257 nodes fails when its last node is popped.
  std::vector<std::pair<LocalEntityKey, std::size_t>> stack{{page->root(), 1}};
  while (!stack.empty()) {
    const auto [key, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxDepth) {
      return make_unexpected(Error::invalid("project hierarchy exceeds maximum depth"));
    }
    for (LocalEntityKey child : page->node(key).children)
      stack.emplace_back(child, depth + 1);
  }
  return {};
}

}  // namespace tovana::scene
