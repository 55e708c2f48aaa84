// Writing a State as its checkpoint and rebuilding a State from one.

#include "scene/checkpoint.hpp"

#include "scene/components/wire.hpp"

#include <algorithm>
#include <utility>

namespace tovana::scene {

namespace {

template <class T>
void write_sequence(base::Writer& w, const std::vector<T>& items) {
  w.varint(items.size());
  for (const auto& item : items)
    item.write(w);
}

// The fewest bytes each record can take, so that a count read from the input sets aside room only
// for as many records as the rest of the input can hold. Revisions, counts, schemas and varints
// take at least 1 byte, an id 17 (revision and 16 bytes), a string or byte string 1.
//   entry      revision, key (revision, string), component (revision, schema, payload,
//              entity count, blob count)
//   entity     revision, id, parent presence, component count
//   page       revision, id, version, entity count
//   relation   revision, id, relation (revision, origin (revision, variant), kind (revision,
//              string), source, target), component count
constexpr std::size_t kMinEntry = 1 + 2 + 5;
constexpr std::size_t kMinEntity = 1 + 17 + 1 + 1;
constexpr std::size_t kMinPage = 1 + 17 + 1 + 1;
constexpr std::size_t kMinRelation = 1 + 17 + (1 + 2 + 2 + 17 + 17) + 1;

template <class T>
base::Decoded<std::vector<T>> read_records(base::Reader& r, std::size_t min_size) {
  return wire::read_sequence<T>(r, min_size, [](base::Reader& in) { return T::read(in); });
}

}  // namespace

// ---- The records ----

void StoredComponentEntry::write(base::Writer& w) const {
  w.revision(1);
  key.write(w);
  component.write(w);
}

base::Decoded<StoredComponentEntry> StoredComponentEntry::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "StoredComponentEntry"));
  ComponentKey key = TRY(ComponentKey::read(r));
  StoredComponent component = TRY(StoredComponent::read(r));
  return StoredComponentEntry{std::move(key), std::move(component)};
}

void StoredEntity::write(base::Writer& w) const {
  w.revision(1);
  id.write(w);
  w.presence(parent.has_value());
  if (parent) parent->write(w);
  write_sequence(w, components);
}

base::Decoded<StoredEntity> StoredEntity::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "StoredEntity"));
  const EntityId id = TRY(EntityId::read(r));
  std::optional<EntityId> parent;
  if (TRY(r.presence())) parent = TRY(EntityId::read(r));
  auto components = TRY(read_records<StoredComponentEntry>(r, kMinEntry));
  return StoredEntity{id, parent, std::move(components)};
}

void StoredPage::write(base::Writer& w) const {
  w.revision(1);
  id.write(w);
  w.varint(version);
  write_sequence(w, entities);
}

base::Decoded<StoredPage> StoredPage::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "StoredPage"));
  const EntityId id = TRY(EntityId::read(r));
  const std::uint64_t version = TRY(r.varint());
  auto entities = TRY(read_records<StoredEntity>(r, kMinEntity));
  return StoredPage{id, version, std::move(entities)};
}

void StoredRelation::write(base::Writer& w) const {
  w.revision(1);
  id.write(w);
  relation.write(w);
  write_sequence(w, components);
}

base::Decoded<StoredRelation> StoredRelation::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "StoredRelation"));
  const RelationId id = TRY(RelationId::read(r));
  Relation relation = TRY(Relation::read(r));
  auto components = TRY(read_records<StoredComponentEntry>(r, kMinEntry));
  return StoredRelation{id, std::move(relation), std::move(components)};
}

void StoredState::write(base::Writer& w) const {
  w.revision(1);
  w.varint(page_order_version);
  write_sequence(w, components);
  write_sequence(w, pages);
  write_sequence(w, relations);
}

base::Decoded<StoredState> StoredState::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "StoredState"));
  StoredState stored;
  stored.page_order_version = TRY(r.varint());
  stored.components = TRY(read_records<StoredComponentEntry>(r, kMinEntry));
  stored.pages = TRY(read_records<StoredPage>(r, kMinPage));
  stored.relations = TRY(read_records<StoredRelation>(r, kMinRelation));
  return stored;
}

// ---- Component lists ----

namespace state {

std::vector<StoredComponentEntry> stored_component_entries(const ComponentList& components) {
  std::vector<StoredComponentEntry> entries;
  entries.reserve(components.size());
  for (const auto& [key, record] : components)
    entries.push_back({key, record.to_stored()});
  return entries;
}

Result<ComponentList> load_components(std::vector<StoredComponentEntry> entries) {
  std::vector<std::pair<ComponentKey, ComponentRecord>> pairs;
  pairs.reserve(entries.size());
  for (auto& entry : entries) {
    ComponentRecord record = TRY(ComponentRecord::from_stored(std::move(entry.component)));
    pairs.emplace_back(std::move(entry.key), std::move(record));
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].first == pairs[i - 1].first) {
      return make_unexpected(Error::invalid("stored entity has duplicate components"));
    }
  }
  ComponentList list;
  list.reserve(pairs.size());
  for (auto& [key, record] : pairs)
    list.push_back_sorted(std::move(key), std::move(record));
  return list;
}

}  // namespace state

// ---- State ----

StoredState State::to_checkpoint() const {
  StoredState stored;
  stored.page_order_version = page_order_version_;
  stored.components = state::stored_component_entries(*project_components_);

  stored.pages.reserve(page_order_->size());
  for (const EntityId& page_id : *page_order_) {
    const auto* found = pages_.find(page_id);
    if (found == nullptr)
      TOVANA_PANIC("page {} of the page order has a page state", page_id.to_string());
    const PageState& page = **found;
    StoredPage out{page_id, page.version(), {}};
    out.entities.reserve(page.entity_count());
    for (LocalEntityKey key : page.preorder(page.root())) {
      const EntityNode& node = page.node(key);
      std::optional<EntityId> parent;
      if (node.parent) parent = page.node(*node.parent).id;
      out.entities.push_back({node.id, parent, state::stored_component_entries(node.components)});
    }
    stored.pages.push_back(std::move(out));
  }

  // Ascending ids make the bytes a function of the State alone, whatever the map's layout.
  std::vector<std::pair<RelationId, const RelationState*>> relations;
  relations.reserve(relations_.size());
  relations_.for_each([&](const RelationId& id, const std::shared_ptr<RelationState>& r) {
    relations.emplace_back(id, r.get());
  });
  std::sort(relations.begin(), relations.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  stored.relations.reserve(relations.size());
  for (const auto& [id, r] : relations) {
    stored.relations.push_back({id, r->relation, state::stored_component_entries(r->components)});
  }
  return stored;
}

Result<State> State::from_checkpoint(const ProjectId& project, storage::Revision revision,
                                     StoredState stored) {
  State state = State::empty(project);
  state.revision_ = revision;
  *state.project_components_ = TRY(state::load_components(std::move(stored.components)));

  std::vector<std::pair<EntityId, std::uint64_t>> page_versions;
  page_versions.reserve(stored.pages.size());
  for (StoredPage& page : stored.pages) {
    if (page.entities.empty())
      return make_unexpected(Error::invalid("stored page has no root entity"));
    StoredEntity& root = page.entities.front();
    if (root.id != page.id || root.parent) {
      return make_unexpected(Error::invalid("stored page root is invalid"));
    }
    ComponentList root_components = TRY(state::load_components(std::move(root.components)));
    TRY(state.insert_page(page.id, state.page_order_->size(), std::move(root_components)));

    for (std::size_t i = 1; i < page.entities.size(); ++i) {
      StoredEntity& entity = page.entities[i];
      if (!entity.parent) return make_unexpected(Error::invalid("stored child has no parent"));
      const PageState* current = TRY(state.page(page.id));
      const EntityNode* parent = TRY(current->entity(*entity.parent));
      const std::size_t position = parent->children.size();
      ComponentList components = TRY(state::load_components(std::move(entity.components)));
      TRY(state.insert_entity(page.id, entity.id, *entity.parent, position, std::move(components)));
    }
    state.page_mut_unchecked(page.id).version_ = page.version;
    page_versions.emplace_back(page.id, page.version);
  }
  state.page_order_version_ = stored.page_order_version;

  // Replayed in ascending id order, the order they are written in: each endpoint list then grows
  // at its end, where relations given from the highest id down would shift the whole list for
  // every one of them.
  std::stable_sort(stored.relations.begin(), stored.relations.end(),
                   [](const StoredRelation& a, const StoredRelation& b) { return a.id < b.id; });
  for (StoredRelation& relation : stored.relations) {
    TRY(state.insert_relation(relation.id, std::move(relation.relation)));
    ComponentList components = TRY(state::load_components(std::move(relation.components)));
    state.relation_mut_unchecked(relation.id).components = std::move(components);
  }
  // Inserting the relations raised the versions of their pages; the stored versions are the
  // truth, so that a save and a load give back the same counters.
  for (const auto& [page, version] : page_versions)
    state.page_mut_unchecked(page).version_ = version;

  TRY(state.validate());
  return state;
}

// ---- Scene bytes ----

std::vector<std::uint8_t> encode_scene(const State& state) {
  base::Writer writer;
  state.to_checkpoint().write(writer);
  return writer.take();
}

Result<State> decode_scene(const ProjectId& project, storage::Revision revision,
                           std::span<const std::uint8_t> bytes) {
  base::Reader reader(bytes);
  StoredState stored = TRY(StoredState::read(reader));
  return State::from_checkpoint(project, revision, std::move(stored));
}

}  // namespace tovana::scene
