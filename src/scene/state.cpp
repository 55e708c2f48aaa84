// The State's data model and its reads.

#include "scene/state.hpp"

#include "scene/copy_on_write.hpp"

#include <algorithm>

namespace tovana::scene {

// ---- PageState ----

std::optional<LocalEntityKey> PageState::key_of(const EntityId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// The pointer goes into the slot map and stays valid until the page next changes; an entity held
// on another page is EntityNotFound here too.
Result<const EntityNode*> PageState::entity(const EntityId& id) const {
  auto key = key_of(id);
  if (!key) return make_unexpected(Error::entity_not_found(id));
  return &entities_[*key];
}

// Children are pushed in reverse so the first child is popped next, keeping stored sibling order:
// root R with children A, B and A's child C yields R, A, C, B.
std::vector<LocalEntityKey> PageState::preorder(LocalEntityKey start) const {
  std::vector<LocalEntityKey> out;
  std::vector<LocalEntityKey> stack{start};
  while (!stack.empty()) {
    const LocalEntityKey key = stack.back();
    stack.pop_back();
    out.push_back(key);
    const auto& children = entities_[key].children;
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

// The list starts with `id` itself, because preorder includes its start key.
Result<std::vector<EntityId>> PageState::descendants(const EntityId& id) const {
  auto key = key_of(id);
  if (!key) return make_unexpected(Error::entity_not_found(id));
  std::vector<EntityId> out;
  for (LocalEntityKey k : preorder(*key))
    out.push_back(entities_[k].id);
  return out;
}

std::vector<EntityId> PageState::ordered_ids() const {
  std::vector<EntityId> out;
  out.reserve(entities_.size());
  for (LocalEntityKey k : preorder(root_))
    out.push_back(entities_[k].id);
  return out;
}

// The map is keyed by std::string, so the view is copied for the lookup; the result follows page
// pre-order rather than the set's hash order, at the cost of walking the whole page.
std::vector<EntityId> PageState::entities_with(std::string_view key) const {
  auto it = by_component_.find(std::string(key));
  if (it == by_component_.end()) return {};
  std::vector<EntityId> out;
  out.reserve(it->second.size());
  for (LocalEntityKey k : preorder(root_)) {
    if (it->second.count(k) != 0) out.push_back(entities_[k].id);
  }
  return out;
}

// The id is copied before the node is moved into the slot map. Only the id and component indexes
// are updated: linking the key into its parent's children is left to the caller, as attach_subtree
// does.
LocalEntityKey PageState::add_node(EntityNode node) {
  const EntityId id = node.id;
  const LocalEntityKey key = entities_.insert(std::move(node));
  index_.emplace(id, key);
  index_components(key, entities_[key].components);
  return key;
}

void PageState::index_components(LocalEntityKey key, const ComponentList& components) {
  for (const auto& entry : components)
    by_component_[entry.first.text()].insert(key);
}

// An unknown key is ignored; a set emptied here is erased, so by_component_ holds no empty sets
// and entities_with reports the key as absent.
void PageState::unindex_component(LocalEntityKey key, const std::string& component) {
  auto it = by_component_.find(component);
  if (it == by_component_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) by_component_.erase(it);
}

void PageState::unindex_entity(LocalEntityKey key) {
  for (const auto& entry : entities_[key].components)
    unindex_component(key, entry.first.text());
}

// Unindexing comes first because it reads the node's components, and the id is erased from index_
// while the node is still live.
EntityNode PageState::remove_node(LocalEntityKey key) {
  unindex_entity(key);
  index_.erase(entities_[key].id);
  return entities_.remove(key);
}

void PageState::forget_kept() {
  checkpoint_.clear();
  blobs_.clear();
}

Result<DetachedSubtree> PageState::detach_subtree(EntityId entity) {
  TOVANA_ASSERT(entity_pages_ != nullptr);  // only a page handed out for writing changes
  // The kept checkpoint record and blob list are dropped even when a check below fails; the
  // entities are untouched then.
  forget_kept();
  auto top = key_of(entity);
  if (!top) return make_unexpected(Error::entity_not_found(entity));
  if (*top == root_)
    return make_unexpected(Error::invalid("a page root cannot move into another page"));

  const EntityNode& top_node = entities_[*top];
  TOVANA_ASSERT(top_node.parent.has_value());  // non-root entity has a parent
  auto& siblings = entities_[*top_node.parent].children;
  auto at = std::find(siblings.begin(), siblings.end(), *top);
  if (at == siblings.end()) TOVANA_PANIC("parent and child indexes agree");
  siblings.erase(at);

  const std::vector<LocalEntityKey> keys = preorder(*top);
  DetachedSubtree subtree;
  subtree.reserve(keys.size());
  // This pass reads each parent's id while every node is still live, since keys are local and mean
  // nothing on the target page; unindex_entity runs before the components are moved out because it
  // reads them.
  for (LocalEntityKey k : keys) {
    EntityNode& node = entities_[k];
    std::optional<EntityId> parent;
    if (k != *top) {
      if (!node.parent) TOVANA_PANIC("subtree child has a parent");
      parent = entities_[*node.parent].id;
    }
    unindex_entity(k);
    entity_pages_->erase(node.id);
    subtree.push_back(DetachedEntity{node.id, std::move(node.components), parent});
  }
  // Removal runs in reverse pre-order, so each node goes before its parent.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!entities_.contains(*it)) TOVANA_PANIC("collected subtree entity exists");
    index_.erase(entities_[*it].id);
    entities_.remove(*it);
  }
  ++version_;
  return subtree;
}

Status PageState::attach_subtree(EntityId new_parent, std::size_t position,
                                 DetachedSubtree subtree) {
  TOVANA_ASSERT(entity_pages_ != nullptr);  // only a page handed out for writing changes
  forget_kept();
  auto parent_key = key_of(new_parent);
  if (!parent_key) return make_unexpected(Error::entity_not_found(new_parent));
  if (position > entities_[*parent_key].children.size()) {
    return make_unexpected(Error::invalid("entity move position is out of range"));
  }
  if (subtree.empty()) return make_unexpected(Error::invalid("invalid detached subtree"));
  std::unordered_set<EntityId> seen;
  // Everything is checked before the page changes. Each item after the first must name a parent
  // seen earlier, so [T, A under T, B under A] passes while [T, B under A, A under T] fails at B;
  // the first item's parent is never read, as the top goes under new_parent.
  for (std::size_t i = 0; i < subtree.size(); ++i) {
    const DetachedEntity& item = subtree[i];
    // An id on another page too: every entity has one place in the State.
    if (entity_pages_->contains(item.id) || seen.count(item.id) != 0) {
      return make_unexpected(Error::invalid("invalid detached subtree"));
    }
    if (i > 0) {
      if (!item.parent)
        return make_unexpected(Error::invalid("detached subtree has multiple roots"));
      if (seen.count(*item.parent) == 0) {
        return make_unexpected(Error::invalid("detached subtree is not in preorder"));
      }
    }
    seen.insert(item.id);
  }

  // Copied now: id() returns a reference into the slot map, which add_node may grow and move.
  const EntityId page = id();
  std::unordered_map<EntityId, LocalEntityKey> new_keys;
  LocalEntityKey top{};
  for (std::size_t i = 0; i < subtree.size(); ++i) {
    DetachedEntity& item = subtree[i];
    // at() finds every parent here, since the check above proved each one an earlier item.
    const LocalEntityKey parent = i == 0 ? *parent_key : new_keys.at(*item.parent);
    const LocalEntityKey key =
        add_node(EntityNode{{}, item.id, parent, std::move(item.components)});
    new_keys.emplace(item.id, key);
    entity_pages_->insert_or_assign(item.id, page);
    if (i == 0) {
      top = key;
    } else {
      // Non-top nodes are appended to their new parent in list order, which keeps sibling order
      // because pre-order lists siblings in order.
      entities_[parent].children.push_back(key);
    }
  }
  // The reference is taken only after all insertions, which may move nodes; the position check
  // still holds because the parent's children were untouched. Children [X, Y] with position 1
  // become [X, top, Y].
  auto& children = entities_[*parent_key].children;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), top);
  ++version_;
  return {};
}

// ---- State: reads ----

State::State(const ProjectId& project)
    : project_(project),
      page_order_(std::make_shared<std::vector<EntityId>>()),
      project_components_(std::make_shared<ComponentList>()) {}

State State::empty(const ProjectId& project) {
  return State(project);
}

Result<EntityId> State::page_for(const EntityId& entity) const {
  const EntityId* page = entity_pages_.find(entity);
  if (page == nullptr) return make_unexpected(Error::entity_not_found(entity));
  return *page;
}

Result<const PageState*> State::page(const EntityId& page) const {
  const auto* found = pages_.find(page);
  if (found == nullptr) return make_unexpected(Error::entity_not_found(page));
  return found->get();
}

Result<PageState*> State::page_mut(EntityId page) {
  if (!pages_.contains(page)) return make_unexpected(Error::entity_not_found(page));
  return &page_mut_unchecked(page);
}

PageState& State::page_mut_unchecked(const EntityId& page) {
  std::shared_ptr<PageState>* slot = pages_.find_mut(page);
  if (slot == nullptr) TOVANA_PANIC("page checked above");
  // Made private before anything is written, so another State sharing the page keeps its own
  // version.
  PageState& page_state = make_private(*slot);
  // Whatever the caller changes, the page's checkpoint record goes with it.
  page_state.forget_kept();
  page_state.entity_pages_ = &entity_pages_;
  return page_state;
}

RelationState& State::relation_mut_unchecked(const RelationId& id) {
  std::shared_ptr<RelationState>* slot = relations_.find_mut(id);
  if (slot == nullptr) TOVANA_PANIC("relation checked above");
  return make_private(*slot);
}

Result<const PageState*> State::page_containing(const EntityId& entity) const {
  const EntityId page_id = TRY(page_for(entity));
  return page(page_id);
}

Result<const EntityNode*> State::entity(const EntityId& entity) const {
  const PageState* p = TRY(page_containing(entity));
  return p->entity(entity);
}

// An unknown entity is an error, while a known entity without the key gives a null record.
Result<const ComponentRecord*> State::component(const EntityId& entity,
                                                std::string_view key) const {
  const EntityNode* node = TRY(this->entity(entity));
  return node->component(key);
}

const ComponentRecord* State::project_component(std::string_view key) const {
  return project_components_->find(key);
}

const RelationState* State::relation(const RelationId& id) const {
  const auto* found = relations_.find(id);
  return found == nullptr ? nullptr : found->get();
}

Result<const ComponentRecord*> State::relation_component(const RelationId& relation,
                                                         std::string_view key) const {
  const RelationState* r = this->relation(relation);
  if (r == nullptr) return make_unexpected(Error::relation_not_found(relation));
  return r->components.find(key);
}

Result<std::pair<std::optional<EntityId>, std::size_t>> State::parent_and_position(
    const EntityId& entity) const {
  const EntityId page_id = TRY(page_for(entity));
  // A page root is the only entity page_for maps to itself; its position comes from a linear
  // search of the page order, so order [P1, P2, P3] gives P2 the pair (none, 1).
  if (page_id == entity) {
    const auto& order = *page_order_;
    auto it = std::find(order.begin(), order.end(), entity);
    if (it == order.end()) return make_unexpected(Error::entity_not_found(entity));
    return std::pair<std::optional<EntityId>, std::size_t>(
        std::nullopt, static_cast<std::size_t>(it - order.begin()));
  }
  const PageState* p = TRY(page(page_id));
  auto key = p->key_of(entity);
  if (!key) return make_unexpected(Error::entity_not_found(entity));
  const EntityNode& node = p->node(*key);
  if (!node.parent) TOVANA_PANIC("non-page entity has a parent");
  const EntityNode& parent = p->node(*node.parent);
  // Other entities are placed by a linear search of the parent's children, costing the sibling
  // count.
  auto at = std::find(parent.children.begin(), parent.children.end(), *key);
  if (at == parent.children.end()) TOVANA_PANIC("parent and child indexes agree");
  return std::pair<std::optional<EntityId>, std::size_t>(
      parent.id, static_cast<std::size_t>(at - parent.children.begin()));
}

Result<std::vector<EntityId>> State::child_ids(const EntityId& entity) const {
  const PageState* p = TRY(page_containing(entity));
  const EntityNode* node = TRY(p->entity(entity));
  std::vector<EntityId> out;
  out.reserve(node->children.size());
  for (LocalEntityKey k : node->children)
    out.push_back(p->node(k).id);
  return out;
}

// The span points into this State's list; an entity with no entry reads as empty, not as an error.
std::span<const RelationId> State::outgoing_relations(const EntityId& entity) const {
  const auto* list = outgoing_relations_.find(entity);
  if (list == nullptr) return {};
  return **list;
}

std::span<const RelationId> State::incoming_relations(const EntityId& entity) const {
  const auto* list = incoming_relations_.find(entity);
  if (list == nullptr) return {};
  return **list;
}

namespace {

// Appends without removing duplicates; callers sort and dedupe once at the end.
void gather_blobs(const ComponentList& list, std::vector<storage::BlobId>& blobs) {
  for (const auto& entry : list) {
    auto refs = entry.second.blobs();
    blobs.insert(blobs.end(), refs.begin(), refs.end());
  }
}

void sort_unique(std::vector<storage::BlobId>& blobs) {
  std::sort(blobs.begin(), blobs.end());
  blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
}

}  // namespace

// A kept list is returned as is; otherwise the page's nodes are gathered in slot order, sorted,
// deduplicated and kept through offer, whose returned list later States sharing the page reuse
// until a change calls forget_kept.
const std::vector<storage::BlobId>& State::page_blobs(const PageState& page) {
  if (const auto* kept = page.blobs_.get()) return *kept;
  std::vector<storage::BlobId> blobs;
  page.entities_.for_each(
      [&](LocalEntityKey, const EntityNode& node) { gather_blobs(node.components, blobs); });
  sort_unique(blobs);
  return page.blobs_.offer(std::move(blobs));
}

// Each page list is unique but may overlap other pages and the project and relation records, so
// the whole list is sorted and deduplicated again: pages [b1, b3] and [b3] with project [b2] give
// [b1, b2, b3].
std::vector<storage::BlobId> State::referenced_blobs() const {
  std::vector<storage::BlobId> blobs;
  auto gather = [&](const ComponentList& list) { gather_blobs(list, blobs); };
  gather(*project_components_);
  pages_.for_each([&](const EntityId&, const std::shared_ptr<PageState>& page) {
    const std::vector<storage::BlobId>& kept = page_blobs(*page);
    blobs.insert(blobs.end(), kept.begin(), kept.end());
  });
  relations_.for_each(
      [&](const RelationId&, const std::shared_ptr<RelationState>& r) { gather(r->components); });
  sort_unique(blobs);
  return blobs;
}

}  // namespace tovana::scene
