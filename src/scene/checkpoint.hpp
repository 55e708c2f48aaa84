#pragma once
// The scene checkpoint: the complete binary image of one State, the scene bytes inside a state
// slot file. It holds the project's components, every page with its whole entity tree in
// pre-order and the components of every entity, every relation with its components, and the two
// change counters. The project id and the revision are not part of it; the slot file keeps them
// beside it.
//
// Every record here is at revision 1, written as its revision number and then its fields:
//
//   StoredState           page_order_version, components, pages, relations
//   StoredPage            id, version, entities (pre-order, the root first)
//   StoredEntity          id, optional parent id, components
//   StoredRelation        id, relation value, components
//   StoredComponentEntry  key, stored component
//
// Component sequences follow the owner's key order and pages the page order. Relations are
// written in ascending id order, so that equal States give equal bytes. The reader depends on
// neither order: any entity list in which every parent comes before its children loads the same
// tree, and component entries out of key order load sorted.

#include "base/encoding.hpp"
#include "scene/component.hpp"
#include "scene/component_list.hpp"
#include "scene/components/structure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/state.hpp"
#include "storage/format.hpp"
#include "storage/ids.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovana::scene {

struct StoredComponentEntry {
  ComponentKey key;
  StoredComponent component;

  void write(base::Writer& w) const;
  static base::Decoded<StoredComponentEntry> read(base::Reader& r);
  friend bool operator==(const StoredComponentEntry&, const StoredComponentEntry&) = default;
};

struct StoredEntity {
  EntityId id;
  // None only for a page root.
  std::optional<EntityId> parent;
  std::vector<StoredComponentEntry> components;

  void write(base::Writer& w) const;
  static base::Decoded<StoredEntity> read(base::Reader& r);
  friend bool operator==(const StoredEntity&, const StoredEntity&) = default;
};

struct StoredPage {
  // The page id, which is also its root's id.
  EntityId id;
  std::uint64_t version = 0;
  std::vector<StoredEntity> entities;

  void write(base::Writer& w) const;
  static base::Decoded<StoredPage> read(base::Reader& r);
  friend bool operator==(const StoredPage&, const StoredPage&) = default;
};

struct StoredRelation {
  RelationId id;
  Relation relation;
  std::vector<StoredComponentEntry> components;

  void write(base::Writer& w) const;
  static base::Decoded<StoredRelation> read(base::Reader& r);
  friend bool operator==(const StoredRelation&, const StoredRelation&) = default;
};

struct StoredState {
  std::uint64_t page_order_version = 0;
  std::vector<StoredComponentEntry> components;
  std::vector<StoredPage> pages;
  std::vector<StoredRelation> relations;

  void write(base::Writer& w) const;
  // Consumes the checkpoint from the front; bytes after it are left to the caller.
  static base::Decoded<StoredState> read(base::Reader& r);
  friend bool operator==(const StoredState&, const StoredState&) = default;
};

namespace state {

// The entries of a component list, in its order: a copy of each key and the stored form of each
// record.
std::vector<StoredComponentEntry> stored_component_entries(const ComponentList& components);

// Rebuilds a component list from stored entries: records rebuilt (their failures returned), keys
// taken as stored, sorted by key; a key twice gives "stored entity has duplicate components".
Result<ComponentList> load_components(std::vector<StoredComponentEntry> entries);

}  // namespace state

// The scene bytes of a State: its checkpoint written into a new buffer, the same bytes as
// `state.to_checkpoint().write(w)` without building the records. A page's record is kept with the
// page, and copied by the checkpoints of later States that share the page unchanged.
std::vector<std::uint8_t> encode_scene(const State& state);
// The slot file that saving the State as `revision` of `document` with `blobs` (referenced_blobs)
// writes: the same bytes as storage::format::encode with the scene from encode_scene, the
// checkpoint written straight into the file. The slot's own refusals
// (blob ids out of order, a scene over the maximum size) come back as Storage errors.
Result<storage::format::SlotImage> encode_slot(const State& state,
                                               const storage::DocumentId& document,
                                               storage::Revision revision,
                                               std::vector<storage::BlobId> blobs);
// A State rebuilt and validated from scene bytes; a failed read is the Codec error.
Result<State> decode_scene(const ProjectId& project, storage::Revision revision,
                           std::span<const std::uint8_t> bytes);

}  // namespace tovana::scene
