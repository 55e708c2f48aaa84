/*
 * Gives read access to one committed revision: a Snapshot pairs a shared State with the persisted
 * storage state of the same document and revision. Page, relation and entity handles keep a
 * reference to their snapshot and resolve through its State on each access. The structure queries
 * turn failed State and page lookups into errors, and content queries read components. read_blob
 * looks in the snapshot's blob scope first: pending blobs come from memory, and the rest are read
 * from the store's file on the blocking pool.
 */
#include "scene/snapshot.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"
#include "runtime/error.hpp"
#include "runtime/thread_pool.hpp"
#include "scene/codec.hpp"
#include "storage/blobs.hpp"

#include <exception>
#include <utility>

namespace tovana::scene {

Result<Snapshot> Snapshot::create(std::shared_ptr<const State> state, storage::State persisted) {
  // Document and revision must both agree; a State at revision 5 paired with a persisted state at
  // revision 4 is refused as Invalid.
  if (state->project().document() != persisted.document ||
      state->revision() != persisted.revision) {
    return make_unexpected(
        Error::invalid("scene state and blob snapshot identify different revisions"));
  }
  return Snapshot(std::move(state), std::move(persisted));
}

ReferenceContext Snapshot::reference_check() const {
  // Both lambdas capture this, so the context is only usable while this Snapshot object is alive.
  return ReferenceContext([this](const EntityId& id) { return state_->contains_entity(id); },
                          [this](const storage::BlobId& id) { return blobs().contains(id); });
}

// ---- Handles ----

Result<Page> PageRef::page() const {
  // Lookup failures pass on unchanged, while an entity that exists but carries no Page component
  // is Invalid.
  auto page = TRY(snapshot_->component<Page>(id_));
  if (!page) return make_unexpected(Error::invalid("page component is missing"));
  return *std::move(page);
}

const Relation& RelationRef::value() const {
  const RelationState* stored = snapshot_->state_->relation(id_);
  if (stored == nullptr) TOVANA_PANIC("a relation handle names a relation of its snapshot");
  return stored->relation;
}

void RelationRange::iterator::skip() {
  // Without a kind filter every id is yielded; with one, id_ advances to the next relation of that
  // kind or to the end.
  if (!range_->kind_) return;
  const RelationId* end = range_->ids_.data() + range_->ids_.size();
  while (id_ != end) {
    const RelationState* stored = range_->snapshot_->state_->relation(*id_);
    // The relation indexes and the relation store are expected to agree, so an id that does not
    // resolve is a program fault.
    if (stored == nullptr) TOVANA_PANIC("a relation index names a relation of its State");
    if (stored->relation.kind == *range_->kind_) return;
    ++id_;
  }
}

// ---- Structure ----

Result<PageRef> Snapshot::page(const EntityId& id) const {
  // The page is looked up only for its failure, so an id that is not a page is refused before a
  // handle is made.
  TRY(state_->page(id));
  return PageRef(*this, id);
}

Result<EntityRef> Snapshot::entity(const EntityId& id) const {
  if (!state_->contains_entity(id)) return make_unexpected(Error::entity_not_found(id));
  return EntityRef(*this, id);
}

Result<RelationRef> Snapshot::relation(const RelationId& id) const {
  if (state_->relation(id) == nullptr) return make_unexpected(Error::relation_not_found(id));
  return RelationRef(*this, id);
}

Result<std::optional<EntityId>> Snapshot::parent(const EntityId& id) const {
  const PageState* page = TRY(state_->page_containing(id));
  // A page is the root of its own tree and has no parent.
  if (page->id() == id) return std::optional<EntityId>();
  const EntityNode* node = TRY(page->entity(id));
  if (!node->parent) return std::optional<EntityId>();
  // The parent is held as a local key of the page's node store, which is turned back into its
  // EntityId here.
  return std::optional<EntityId>(page->node(*node->parent).id);
}

Result<ChildRange> Snapshot::children(const EntityId& id) const {
  const PageState* page = TRY(state_->page_containing(id));
  const EntityNode* node = TRY(page->entity(id));
  return ChildRange(page, node->children);
}

Result<std::vector<EntityId>> Snapshot::subtree(const EntityId& id) const {
  const PageState* page = TRY(state_->page_containing(id));
  return page->descendants(id);
}

Result<std::vector<EntityId>> Snapshot::descendants(const EntityId& id) const {
  std::vector<EntityId> ids = TRY(subtree(id));
  // The walk puts the entity itself first.
  ids.erase(ids.begin());
  return ids;
}

RelationRange Snapshot::relations_from(const EntityId& id) const {
  // Passing no kind yields every outgoing relation; relations_to does the same for incoming ones.
  return RelationRange(*this, state_->outgoing_relations(id), std::nullopt);
}

RelationRange Snapshot::relations_to(const EntityId& id) const {
  return RelationRange(*this, state_->incoming_relations(id), std::nullopt);
}

// ---- Content ----

Result<std::optional<Asset>> Snapshot::asset(const EntityId& id, const AssetRole& role) const {
  auto assets = TRY(component<Assets>(id));
  // A missing Assets component and a missing role both give an empty optional rather than an
  // error.
  if (!assets) return std::optional<Asset>();
  auto found = assets->assets.find(role);
  if (found == assets->assets.end()) return std::optional<Asset>();
  return std::optional<Asset>(std::move(found->second));
}

namespace {

// The file read behind read_blob, run on the blocking pool. It owns everything it needs, so a
// caller that gives up leaves it to finish on its own. A mapping also keeps a share of the scope
// (its set of ids and, through it, the project's store) for as long as any share of the bytes.
class BlobFileRead {
 public:
  BlobFileRead(std::filesystem::path path, storage::Blobs scope)
      : path_(std::move(path)), scope_(std::move(scope)) {}

  tl::expected<storage::Bytes, storage::Error> operator()() const {
    storage::Bytes bytes = TRY(storage::blobs::map_or_read(path_));
    // Results below kMapThreshold are returned as read; larger ones are rewrapped so that their
    // owner also holds the scope.
    if (bytes.size() < storage::blobs::kMapThreshold) return bytes;
    struct Mapped {
      storage::Bytes bytes;
      storage::Blobs scope;
    };
    auto owner = std::make_shared<const Mapped>(Mapped{bytes, scope_});
    return storage::Bytes(owner, owner->bytes.span());
  }

 private:
  std::filesystem::path path_;
  storage::Blobs scope_;
};

}  // namespace

runtime::Task<Result<storage::Bytes>> Snapshot::read_blob(storage::BlobId id) const {
  const storage::Blobs& scope = blobs();
  // An id outside this revision's scope fails before the store is touched, even if its file
  // exists.
  if (!scope.contains(id)) {
    co_return make_unexpected(Error(storage::Error(storage::Error::BlobNotFound{id})));
  }
  auto pending = scope.pending().find(id);
  // Blobs of this revision that are not yet in the store are served from memory.
  if (pending != scope.pending().end()) co_return pending->second;

  BlobFileRead job(scope.store().path(id), scope);
  tl::expected<storage::Bytes, storage::Error> read;
  // An exception from the pool job becomes a Task storage error, so the coroutine always completes
  // with a Result.
  try {
    auto awaiter = runtime::blocking(job);
    read = co_await awaiter;
  } catch (...) {
    read = make_unexpected(storage::Error(storage::Error::Task{
        "blob read task failed", runtime::describe(std::current_exception())}));
  }
  if (!read) co_return make_unexpected(Error(std::move(read).error()));
  co_return *std::move(read);
}

}  // namespace tovana::scene
