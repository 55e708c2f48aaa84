// Writing a State as its checkpoint and rebuilding a State from one.

#include "scene/checkpoint.hpp"

#include "scene/components/wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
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

// Puts the items in ascending order of their ids, those with equal ids in the order given (a
// stable sort). The orders a writer is likely to give cost one pass: ascending already, or
// strictly descending, which is reversed.
template <class T>
void ascending_ids(std::vector<T>& items, RelationId T::*id) {
  auto before = [id](const T& a, const T& b) { return a.*id < b.*id; };
  if (std::is_sorted(items.begin(), items.end(), before)) return;
  auto after = [id](const T& a, const T& b) { return !(a.*id > b.*id); };
  if (std::adjacent_find(items.begin(), items.end(), after) == items.end()) {
    std::reverse(items.begin(), items.end());
    return;
  }
  std::stable_sort(items.begin(), items.end(), before);
}

// A relation the fast reader has read once: its id, and its value and components, the bytes
// from there on.
struct PendingRelation {
  RelationId id;
  std::span<const std::uint8_t> value;
};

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
  ascending_ids(stored.relations, &StoredRelation::id);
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

namespace {

// The checkpoint is written without building its records: one pass adds up the size of a part,
// a second writes it into a buffer of exactly that size. The bytes are those of the records'
// write functions above.

constexpr std::size_t kIdSize = 17;      // revision and 16 bytes
constexpr std::size_t kBlobIdSize = 33;  // revision and 32 bytes

constexpr std::size_t varint_size(std::uint64_t v) {
  return v <= 250 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFF ? 5 : 9;
}

std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  int bytes;
  if (v <= 250) {
    *p++ = static_cast<std::uint8_t>(v);
    return p;
  } else if (v <= 0xFFFF) {
    *p++ = 251;
    bytes = 2;
  } else if (v <= 0xFFFFFFFF) {
    *p++ = 252;
    bytes = 4;
  } else {
    *p++ = 253;
    bytes = 8;
  }
  for (int i = 0; i < bytes; ++i)
    *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

std::uint8_t* put_bytes(std::uint8_t* p, std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

template <std::size_t N>
std::uint8_t* put_id(std::uint8_t* p, const std::array<std::uint8_t, N>& bytes) {
  *p++ = 1;
  std::memcpy(p, bytes.data(), N);
  return p + N;
}

// A StoredComponentEntry.
std::size_t entry_size(const ComponentKey& key, const ComponentRecord& record) {
  const std::size_t key_size = key.text().size();
  const std::size_t payload = record.payload().size();
  const std::size_t entities = record.entities().size();
  const std::size_t blobs = record.blobs().size();
  return 1 + (1 + varint_size(key_size) + key_size) +
         (1 + varint_size(record.schema()) + varint_size(payload) + payload +
          varint_size(entities) + kIdSize * entities + varint_size(blobs) + kBlobIdSize * blobs);
}

std::uint8_t* put_entry(std::uint8_t* p, const ComponentKey& key, const ComponentRecord& record) {
  *p++ = 1;
  *p++ = 1;
  const std::string& text = key.text();
  p = put_varint(p, text.size());
  p = put_bytes(p, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  *p++ = 1;
  p = put_varint(p, record.schema());
  p = put_varint(p, record.payload().size());
  p = put_bytes(p, record.payload());
  p = put_varint(p, record.entities().size());
  for (const EntityId& id : record.entities())
    p = put_id(p, id.bytes());
  p = put_varint(p, record.blobs().size());
  for (const storage::BlobId& id : record.blobs())
    p = put_id(p, id.bytes());
  return p;
}

// A sequence of StoredComponentEntry.
std::size_t entries_size(const ComponentList& list) {
  std::size_t size = varint_size(list.size());
  for (const auto& [key, record] : list)
    size += entry_size(key, record);
  return size;
}

std::uint8_t* put_entries(std::uint8_t* p, const ComponentList& list) {
  p = put_varint(p, list.size());
  for (const auto& [key, record] : list)
    p = put_entry(p, key, record);
  return p;
}

}  // namespace

const std::vector<std::uint8_t>& State::checkpoint_page(const PageState& page) {
  if (const auto* kept = page.checkpoint_.get()) return *kept;

  // A StoredPage: its entities in pre-order, each an id, its parent's id and its components.
  const std::vector<LocalEntityKey> order = page.preorder(page.root());
  std::size_t size = 1 + kIdSize + varint_size(page.version_) + varint_size(order.size());
  for (LocalEntityKey key : order) {
    const EntityNode& node = page.node(key);
    size += 1 + kIdSize + 1 + (node.parent ? kIdSize : 0) + entries_size(node.components);
  }
  std::vector<std::uint8_t> bytes(size);
  std::uint8_t* p = bytes.data();
  *p++ = 1;
  p = put_id(p, page.id().bytes());
  p = put_varint(p, page.version_);
  p = put_varint(p, order.size());
  for (LocalEntityKey key : order) {
    const EntityNode& node = page.node(key);
    *p++ = 1;
    p = put_id(p, node.id.bytes());
    *p++ = node.parent ? 1 : 0;
    if (node.parent) p = put_id(p, page.node(*node.parent).id.bytes());
    p = put_entries(p, node.components);
  }
  if (p != bytes.data() + bytes.size()) TOVANA_PANIC("page record size was reckoned wrong");
  return page.checkpoint_.offer(std::move(bytes));
}

std::size_t State::pages_to_encode() const {
  std::size_t count = 0;
  pages_.for_each([&](const EntityId&, const std::shared_ptr<PageState>& page) {
    if (page->checkpoint_.get() == nullptr) ++count;
  });
  return count;
}

// What a checkpoint is made of, reckoned before any of it is written: the kept or newly encoded
// record of every page, the relations in ascending id order with their values written, and the
// sizes of the parts. The bytes are those of the records' write functions above.
class SceneLayout {
 public:
  explicit SceneLayout(const State& state) : state_(state) {
    pages_.reserve(state.page_order_->size());
    std::size_t pages_size = varint_size(state.page_order_->size());
    for (const EntityId& page_id : *state.page_order_) {
      const auto* found = state.pages_.find(page_id);
      if (found == nullptr)
        TOVANA_PANIC("page {} of the page order has a page state", page_id.to_string());
      pages_.push_back(&State::checkpoint_page(**found));
      pages_size += pages_.back()->size();
    }

    // Ascending ids make the bytes a function of the State alone, whatever the map's layout.
    relations_.reserve(state.relations_.size());
    state.relations_.for_each([&](const RelationId& id, const std::shared_ptr<RelationState>& r) {
      relations_.emplace_back(id, r.get());
    });
    std::sort(relations_.begin(), relations_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Relation values are few and small beside the pages: they go through their own writer.
    value_ends_.reserve(relations_.size());
    std::size_t relations_size = varint_size(relations_.size());
    for (const auto& [id, r] : relations_) {
      r->relation.write(values_);
      value_ends_.push_back(values_.bytes().size());
      relations_size += 1 + kIdSize + entries_size(r->components);
    }
    relations_size += values_.bytes().size();

    const ComponentList& project = *state.project_components_;
    head_ = 1 + varint_size(state.page_order_version_) + entries_size(project) +
            varint_size(pages_.size());
    total_ = head_ - varint_size(pages_.size()) + pages_size + relations_size;
  }

  std::size_t size() const { return total_; }
  // The bytes before the first page's record.
  std::size_t head_size() const { return head_; }
  const std::vector<const std::vector<std::uint8_t>*>& pages() const { return pages_; }

  // Writes the head_size() bytes before the pages.
  std::uint8_t* put_head(std::uint8_t* p) const {
    *p++ = 1;
    p = put_varint(p, state_.page_order_version_);
    p = put_entries(p, *state_.project_components_);
    return put_varint(p, pages_.size());
  }

  // Writes the relations, the bytes after the pages.
  std::uint8_t* put_tail(std::uint8_t* p) const {
    p = put_varint(p, relations_.size());
    std::size_t value_begin = 0;
    for (std::size_t i = 0; i < relations_.size(); ++i) {
      const auto& [id, r] = relations_[i];
      *p++ = 1;
      p = put_id(p, id.bytes());
      p = put_bytes(p, std::span<const std::uint8_t>(values_.bytes())
                           .subspan(value_begin, value_ends_[i] - value_begin));
      value_begin = value_ends_[i];
      p = put_entries(p, r->components);
    }
    return p;
  }

 private:
  const State& state_;
  std::vector<const std::vector<std::uint8_t>*> pages_;
  std::vector<std::pair<RelationId, const RelationState*>> relations_;
  base::Writer values_;
  std::vector<std::size_t> value_ends_;
  std::size_t head_ = 0;
  std::size_t total_ = 0;
};

std::vector<std::uint8_t> encode_scene(const State& state) {
  const SceneLayout layout(state);
  // Grown by parts within its one allocation, so that the pages' bytes are copied in once
  // rather than written over zeros.
  std::vector<std::uint8_t> out;
  out.reserve(layout.size());
  out.resize(layout.head_size());
  layout.put_head(out.data());
  for (const auto* page : layout.pages())
    out.insert(out.end(), page->begin(), page->end());
  const std::size_t tail = out.size();
  out.resize(layout.size());
  if (layout.put_tail(out.data() + tail) != out.data() + out.size())
    TOVANA_PANIC("checkpoint size was reckoned wrong");
  return out;
}

Result<storage::format::SlotImage> encode_slot(const State& state,
                                               const storage::DocumentId& document,
                                               storage::Revision revision,
                                               std::vector<storage::BlobId> blobs) {
  const SceneLayout layout(state);
  auto started =
      storage::format::SlotWriter::start(document, revision, std::move(blobs), layout.size());
  if (!started) return make_unexpected(Error(std::move(started).error()));
  storage::format::SlotWriter& writer = *started;
  std::uint8_t* const begin = writer.scene().data();
  std::uint8_t* p = layout.put_head(begin);
  for (const auto* page : layout.pages())
    p = put_bytes(p, *page);
  p = layout.put_tail(p);
  if (p != begin + writer.scene().size()) TOVANA_PANIC("checkpoint size was reckoned wrong");
  return std::move(writer).finish();
}

namespace {

// Reads the checkpoint as encode_scene writes it. Any other input, even one that
// StoredState::read takes, ends the fast read; the records then read it, with their own errors.
//
// Records with the same stored bytes become one shared record, as copies of one record are: the
// same origin or visibility on thousands of entities is then built, fingerprinted and decoded by
// validation once.
class FastReader {
 public:
  explicit FastReader(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  base::Reader& reader() { return r_; }

  bool revision_one() {
    auto revision = r_.revision();
    return revision && *revision == 1;
  }
  std::optional<std::uint64_t> varint() {
    auto v = r_.varint();
    if (!v) return std::nullopt;
    return *v;
  }
  std::optional<EntityId> entity_id() {
    auto id = EntityId::read(r_);
    if (!id) return std::nullopt;
    return *id;
  }

  // A sequence of StoredComponentEntry, which encode_scene writes in ascending key order.
  std::optional<ComponentList> components() {
    auto count = r_.count();
    if (!count) return std::nullopt;
    ComponentList list;
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (!revision_one()) return std::nullopt;
      auto key = ComponentKey::read(r_);
      if (!key) return std::nullopt;
      if (list.size() != 0 && !(list[list.size() - 1].first < *key)) return std::nullopt;
      auto record = this->record();
      if (!record) return std::nullopt;
      list.push_back_sorted(*std::move(key), *std::move(record));
    }
    return list;
  }

 private:
  // The stored bytes of the StoredComponent in front, found by its lengths alone.
  std::optional<std::span<const std::uint8_t>> record_bytes() const {
    const auto in = r_.remaining();
    std::size_t at = 0;
    // A varint as encode_scene writes it, in its shortest form; none for anything else.
    auto varint = [&]() -> std::optional<std::uint64_t> {
      if (at >= in.size()) return std::nullopt;
      const std::uint8_t marker = in[at++];
      if (marker <= 250) return marker;
      const std::size_t bytes = marker == 251 ? 2 : marker == 252 ? 4 : marker == 253 ? 8 : 0;
      if (bytes == 0 || in.size() - at < bytes) return std::nullopt;
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        v |= std::uint64_t{in[at + i]} << (8 * i);
      at += bytes;
      return v;
    };
    auto skip = [&](std::uint64_t count, std::size_t size) {
      if (count > (in.size() - at) / size) return false;
      at += static_cast<std::size_t>(count) * size;
      return true;
    };
    if (varint() != std::uint64_t{1}) return std::nullopt;
    auto schema = varint();
    if (!schema || *schema > 0xFFFFFFFF) return std::nullopt;
    for (std::size_t size : {std::size_t{1}, kIdSize, kBlobIdSize}) {
      auto count = varint();
      if (!count || !skip(*count, size)) return std::nullopt;
    }
    return in.first(at);
  }

  std::optional<ComponentRecord> record() {
    auto stored = record_bytes();
    if (!stored) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
    if (auto seen = records_.find(text); seen != records_.end()) {
      r_ = base::Reader(r_.remaining().subspan(stored->size()));
      return seen->second;
    }
    auto record = read_record();
    // Only bytes read whole as one record stand for it.
    if (!record || r_.remaining().data() != stored->data() + stored->size()) return std::nullopt;
    records_.emplace(text, *record);
    return record;
  }

  // A StoredComponent, its payload copied once, into the record.
  std::optional<ComponentRecord> read_record() {
    if (!revision_one()) return std::nullopt;
    auto schema = r_.varint32();
    if (!schema) return std::nullopt;
    auto payload = r_.byte_string();
    if (!payload) return std::nullopt;
    auto entities = wire::read_sequence<EntityId>(r_, kIdSize, EntityId::read);
    if (!entities) return std::nullopt;
    auto blobs = wire::read_sequence<storage::BlobId>(r_, kBlobIdSize, storage::BlobId::read);
    if (!blobs) return std::nullopt;
    auto record = ComponentRecord::create(*schema, *std::move(payload), *std::move(entities),
                                          *std::move(blobs));
    if (!record) return std::nullopt;
    return *std::move(record);
  }

  base::Reader r_;
  // Keyed by the stored bytes, which outlive the reader.
  std::unordered_map<std::string_view, ComponentRecord> records_;
};

}  // namespace

std::optional<State> State::build_from_checkpoint(const ProjectId& project,
                                                  storage::Revision revision,
                                                  std::span<const std::uint8_t> bytes) {
  FastReader in(bytes);
  State state = State::empty(project);
  state.revision_ = revision;
  if (!in.revision_one()) return std::nullopt;
  auto page_order_version = in.varint();
  if (!page_order_version) return std::nullopt;
  auto project_components = in.components();
  if (!project_components) return std::nullopt;
  *state.project_components_ = *std::move(project_components);

  auto page_count = in.reader().count();
  if (!page_count) return std::nullopt;
  std::vector<EntityId>& order = *state.page_order_;
  order.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(*page_count, in.reader().remaining().size() / kMinPage)));
  std::vector<std::pair<EntityId, std::uint64_t>> page_versions;
  page_versions.reserve(order.capacity());
  for (std::uint64_t i = 0; i < *page_count; ++i) {
    if (!in.revision_one()) return std::nullopt;
    auto page_id = in.entity_id();
    if (!page_id) return std::nullopt;
    auto version = in.varint();
    if (!version) return std::nullopt;
    auto entity_count = in.reader().count();
    if (!entity_count || *entity_count == 0) return std::nullopt;

    std::shared_ptr<PageState> page(new PageState());
    const auto reserve = static_cast<std::size_t>(
        std::min<std::uint64_t>(*entity_count, in.reader().remaining().size() / kMinEntity));
    page->entities_.reserve(reserve);
    page->index_.reserve(reserve);
    for (std::uint64_t j = 0; j < *entity_count; ++j) {
      if (!in.revision_one()) return std::nullopt;
      auto id = in.entity_id();
      if (!id) return std::nullopt;
      auto has_parent = in.reader().presence();
      if (!has_parent) return std::nullopt;
      // The root first, then every entity after its parent, each id once in the State.
      std::optional<LocalEntityKey> parent_key;
      if (*has_parent) {
        auto parent = in.entity_id();
        if (!parent || j == 0) return std::nullopt;
        auto found = page->index_.find(*parent);
        if (found == page->index_.end()) return std::nullopt;
        parent_key = found->second;
      } else if (j != 0 || *id != *page_id) {
        return std::nullopt;
      }
      if (page->index_.count(*id) != 0 || state.entity_pages_.contains(*id)) return std::nullopt;
      auto components = in.components();
      if (!components) return std::nullopt;
      const LocalEntityKey key =
          page->add_node(EntityNode{{}, *id, parent_key, *std::move(components)});
      if (parent_key) {
        page->entities_[*parent_key].children.push_back(key);
      } else {
        page->root_ = key;
      }
      state.entity_pages_.insert_or_assign(*id, *page_id);
    }
    page->version_ = *version;
    page_versions.emplace_back(*page_id, *version);
    order.push_back(*page_id);
    state.pages_.insert_or_assign(*page_id, std::move(page));
  }
  state.page_order_version_ = *page_order_version;

  // Relations go through the State's own changes, as from_checkpoint replays them: in ascending
  // id order, the order encode_scene writes, into which any other order is put first. The first
  // pass reads each relation and keeps only its id and where its value starts (a relation with
  // its components takes some 600 bytes in memory); the second reads them again in order into
  // the State, where their component records are already known. A relation id given twice fails
  // its second insertion, and the records then read it.
  auto relation_count = in.reader().count();
  if (!relation_count) return std::nullopt;
  std::vector<PendingRelation> relations;
  relations.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(*relation_count, in.reader().remaining().size() / kMinRelation)));
  for (std::uint64_t i = 0; i < *relation_count; ++i) {
    if (!in.revision_one()) return std::nullopt;
    auto id = RelationId::read(in.reader());
    if (!id) return std::nullopt;
    const std::span<const std::uint8_t> value = in.reader().remaining();
    if (!Relation::read(in.reader()) || !in.components()) return std::nullopt;
    relations.push_back({*id, value});
  }
  const base::Reader after = in.reader();
  ascending_ids(relations, &PendingRelation::id);
  for (const PendingRelation& pending : relations) {
    in.reader() = base::Reader(pending.value);
    auto relation = Relation::read(in.reader());
    auto components = in.components();
    if (!relation || !components) TOVANA_PANIC("a relation read once reads again");
    if (!state.insert_relation(pending.id, *std::move(relation))) return std::nullopt;
    state.relation_mut_unchecked(pending.id).components = *std::move(components);
  }
  in.reader() = after;
  // Inserting the relations raised the versions of their pages; the stored ones are the truth.
  for (const auto& [page, version] : page_versions)
    state.page_mut_unchecked(page).version_ = version;
  return state;
}

Result<State> decode_scene(const ProjectId& project, storage::Revision revision,
                           std::span<const std::uint8_t> bytes) {
  if (auto built = State::build_from_checkpoint(project, revision, bytes)) {
    TRY(built->validate());
    return *std::move(built);
  }
  base::Reader reader(bytes);
  StoredState stored = TRY(StoredState::read(reader));
  return State::from_checkpoint(project, revision, std::move(stored));
}

}  // namespace tovana::scene
