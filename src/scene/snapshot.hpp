#pragma once
// A Snapshot is how every reader sees a project's scene: an immutable view of exactly one revision
// of one document. It pairs the scene State of that revision with the persisted state saved for it
// (scene bytes, blob scope, document id, revision), and both name the same document and revision.
//
//   auto snapshot = TRY(Snapshot::create(state, persisted));
//   for (const EntityId& id : TRY(snapshot.subtree(page))) ...
//   std::optional<Translation> text = TRY(snapshot.component<Translation>(layer));
//   auto bytes = co_await snapshot.read_blob(image);
//
// Copying a snapshot takes one more share of the State, of the scene bytes and of the blob scope;
// nothing is deep-copied, and nothing a later commit does changes what a snapshot returns. All
// reads but read_blob are synchronous, take no lock and may run on any thread that holds the
// snapshot. The only thing they ever fill is the decode cache of a component record, which is set
// once and tolerates concurrent first decodes.
//
// Handles (PageRef, RelationRef, EntityRef) and the ranges returned by the tree and relation
// reads borrow the snapshot and must not outlive it; a handle is only made for an id the snapshot
// holds. Blob bytes are owned: they stay valid after the snapshot is gone.
//
// The typed reads, one instance per component type or relation kind, are in
// scene/snapshot_queries.hpp, which this header includes.

#include "runtime/task.hpp"
#include "scene/component.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/structure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/semantics.hpp"
#include "scene/state.hpp"
#include "storage/bytes.hpp"
#include "storage/ids.hpp"
#include "storage/session.hpp"

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovana::scene {

class Edit;
class Patch;
class Snapshot;
// The document views of a page's lettering (scene/views.hpp).
class TextLayerRef;
class TextContentRef;
class AnalysisRegionRef;
class GroupRef;

// A page of the snapshot.
class PageRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }
  // The page's Page component; Invalid "page component is missing" when the page has none.
  Result<Page> page() const;
  // The page text groups among the root's direct children, in child order (scene/views.hpp).
  Result<std::vector<GroupRef>> text_groups() const;
  // The page text group of exactly this tag, none when there is none; Invalid "page {} contains
  // multiple text groups for {}" when there are several.
  Result<std::optional<GroupRef>> text_group(const LanguageTag& language) const;

 private:
  friend class Snapshot;
  PageRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// An entity of the snapshot; holding one proves the entity exists in this revision.
class EntityRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }

 private:
  friend class Snapshot;
  EntityRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// A relation of the snapshot.
class RelationRef {
 public:
  const RelationId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }
  // The stored value (origin, kind, source, target), borrowed from the snapshot.
  const Relation& value() const;

  friend bool operator==(const RelationRef& a, const RelationRef& b) {
    return a.snapshot_ == b.snapshot_ && a.id_ == b.id_;
  }

 private:
  friend class Snapshot;
  friend class RelationRange;
  RelationRef(const Snapshot& snapshot, const RelationId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  RelationId id_;
};

// The child ids of one entity, in their stored order, read in place from the page tree.
class ChildRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EntityId;
    using difference_type = std::ptrdiff_t;
    using pointer = const EntityId*;
    using reference = const EntityId&;

    iterator() = default;
    reference operator*() const { return page_->node(*key_).id; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++key_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++key_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.key_ == b.key_; }

   private:
    friend class ChildRange;
    iterator(const PageState* page, const LocalEntityKey* key) : page_(page), key_(key) {}
    const PageState* page_ = nullptr;
    const LocalEntityKey* key_ = nullptr;
  };

  iterator begin() const { return iterator(page_, keys_.data()); }
  iterator end() const { return iterator(page_, keys_.data() + keys_.size()); }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::vector<EntityId> to_vector() const { return std::vector<EntityId>(begin(), end()); }

 private:
  friend class Snapshot;
  ChildRange(const PageState* page, std::span<const LocalEntityKey> keys)
      : page_(page), keys_(keys) {}
  const PageState* page_;
  std::span<const LocalEntityKey> keys_;
};

// Relations leaving or reaching one entity, ascending by id, read in place from the State's
// index. A range made for one kind skips the others as it goes and owns its copy of the kind.
class RelationRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RelationRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = RelationRef;

    iterator() = default;
    RelationRef operator*() const { return RelationRef(*range_->snapshot_, *id_); }
    iterator& operator++() {
      ++id_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.id_ == b.id_; }

   private:
    friend class RelationRange;
    iterator(const RelationRange* range, const RelationId* id) : range_(range), id_(id) { skip(); }
    void skip();
    const RelationRange* range_ = nullptr;
    const RelationId* id_ = nullptr;
  };

  iterator begin() const { return iterator(this, ids_.data()); }
  iterator end() const { return iterator(this, ids_.data() + ids_.size()); }
  bool empty() const { return begin() == end(); }
  std::vector<RelationRef> to_vector() const { return std::vector<RelationRef>(begin(), end()); }

 private:
  friend class Snapshot;
  RelationRange(const Snapshot& snapshot, std::span<const RelationId> ids,
                std::optional<RelationKind> kind)
      : snapshot_(&snapshot), ids_(ids), kind_(std::move(kind)) {}
  const Snapshot* snapshot_;
  std::span<const RelationId> ids_;
  std::optional<RelationKind> kind_;
};

class Snapshot {
 public:
  // Pairs a State with the persisted state of the same revision. Invalid "scene state and blob
  // snapshot identify different revisions" when their document ids or revisions differ.
  static Result<Snapshot> create(std::shared_ptr<const State> state, storage::State persisted);

  const State& state() const { return *state_; }
  // The State object itself: a patch remembers which one it was built on.
  const std::shared_ptr<const State>& shared_state() const { return state_; }
  const storage::State& persisted() const { return persisted_; }
  const storage::Blobs& blobs() const { return persisted_.blobs; }
  const storage::DocumentId& document_id() const { return state_->project().document(); }
  storage::Revision revision() const { return state_->revision(); }

  // The questions a component's validation asks, answered for this revision: an entity exists
  // when the State holds it, a blob when the scope holds it. Borrows the snapshot.
  ReferenceContext reference_check() const;

  // ---- Structure ----

  // EntityNotFound unless the id is a page of this revision (another entity does not do).
  Result<PageRef> page(const EntityId& id) const;
  Result<EntityRef> entity(const EntityId& id) const;
  Result<RelationRef> relation(const RelationId& id) const;
  // None for a page; the page itself for an entity at the top of a page.
  Result<std::optional<EntityId>> parent(const EntityId& id) const;
  Result<ChildRange> children(const EntityId& id) const;
  // Every entity below `id`, depth first in pre-order, without `id` itself.
  Result<std::vector<EntityId>> descendants(const EntityId& id) const;
  // `id` followed by its descendants.
  Result<std::vector<EntityId>> subtree(const EntityId& id) const;
  // Empty, not an error, for an entity without relations or unknown to the snapshot.
  RelationRange relations_from(const EntityId& id) const;
  RelationRange relations_to(const EntityId& id) const;

  // ---- Content ----

  // A copy of the asset under `role`; none when the entity has no assets or none under the role.
  Result<std::optional<Asset>> asset(const EntityId& id, const AssetRole& role) const;

  // The blob's bytes: another share of them when the scope holds them in memory (blobs added
  // while the project is open), otherwise the file, read on the blocking pool (mapped from
  // storage::blobs::kMapThreshold bytes up). "blob {} was not found" for a blob outside the scope,
  // whether or not a file of that name exists; "blob read task failed" when the job itself fails.
  // The snapshot must outlive the await; if the caller gives up, the file work finishes in the
  // background.
  runtime::Task<Result<storage::Bytes>> read_blob(storage::BlobId id) const;

  // A user edit over this snapshot, and a pipeline edit stamped with the producer's generation
  // (scene/edit.hpp, which defines them).
  Edit edit() const;
  Edit edit_as(Generation producer) const;

  // An uncommitted snapshot with the patch applied, keeping this snapshot's revision (the same
  // snapshot again for none); defined with the patches, in scene/preview.cpp.
  Result<Snapshot> preview(const Patch* patch) const;

  // ---- Typed reads (scene/snapshot_queries.hpp) ----

  // One component of an entity, decoded once per record and type: none when the entity has no
  // component under T's key, EntityNotFound for an unknown entity, the decode's error otherwise.
  template <Component T>
  Result<std::optional<T>> component(const EntityId& id) const;
  // One component of the project itself: none when it was never set.
  template <Component T>
  Result<std::optional<T>> project_component() const;
  // The one relation of `kind` leaving `source`: none when there is none (also for an unknown
  // entity), Invalid "entity {} has multiple {} relations" when there are two or more.
  Result<std::optional<RelationRef>> relation_from(const semantics::RelationSpec& kind,
                                                   const EntityId& source) const;
  // The relations of `kind` reaching (leaving) the entity, filtered as they are iterated.
  RelationRange relations_to_as(const semantics::RelationSpec& kind, const EntityId& target) const;
  RelationRange relations_from_as(const semantics::RelationSpec& kind,
                                  const EntityId& source) const;

  // ---- Document views (scene/views.hpp) ----

  // A view of an entity carrying the view's marker; Invalid "entity {} is not {}" (with "text
  // layout", "text content", "analysis region" or "group") when it lacks it.
  Result<TextLayerRef> text_layer(const EntityId& id) const;
  Result<TextContentRef> text_content(const EntityId& id) const;
  Result<AnalysisRegionRef> analysis_region(const EntityId& id) const;
  Result<GroupRef> group(const EntityId& id) const;

 private:
  friend class RelationRef;
  friend class RelationRange;

  Snapshot(std::shared_ptr<const State> state, storage::State persisted)
      : state_(std::move(state)), persisted_(std::move(persisted)) {}

  std::shared_ptr<const State> state_;
  storage::State persisted_;
};

}  // namespace tovana::scene

#include "scene/snapshot_queries.hpp"
