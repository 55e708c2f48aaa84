#pragma once
// What one commit touched, in sorted lists: which entities appeared or disappeared, which pages
// and entities changed place, which components were set or removed, and which relations were
// inserted, removed or re-valued, with the revision the commit started from and the one it made.
//
// A Change is worked out from a patch's operations alone, without looking at any State, and lives
// in memory only. The renderer uses it to bring an already drawn page up to the new revision by
// redrawing only what the lists name.

#include "scene/component.hpp"
#include "scene/component_owner.hpp"
#include "scene/id.hpp"
#include "scene/operation.hpp"
#include "storage/ids.hpp"

#include <span>
#include <vector>

namespace tovana::scene {

enum class EntityChangeKind { Inserted, Removed };
enum class RelationChangeKind { Inserted, Removed, Updated };
enum class ComponentChangeKind { Inserted, Removed, Updated };

struct EntityChange {
  EntityId entity;
  EntityChangeKind kind;
  friend bool operator==(const EntityChange&, const EntityChange&) = default;
};

struct RelationChange {
  RelationId relation;
  RelationChangeKind kind;
  friend bool operator==(const RelationChange&, const RelationChange&) = default;
};

struct ComponentChange {
  ComponentKey key;
  ComponentOwner owner;
  ComponentChangeKind kind;
  friend bool operator==(const ComponentChange&, const ComponentChange&) = default;
};

struct Change {
  // Not an aggregate: a Change travels out of the session's commit coroutine.
  Change(storage::Revision base, storage::Revision produced)
      : base_revision(base), revision(produced) {}

  storage::Revision base_revision;
  storage::Revision revision;
  // Ascending by id: entities that exist after the operations and not before, or the reverse. One
  // inserted and removed again (or removed and inserted again) is not listed.
  std::vector<EntityChange> entities;
  // Ascending, each once: the pages and entities whose place in the page order or in a page tree
  // changed, and the old and new parents and pages of moved entities.
  std::vector<EntityId> structure;
  // Ascending by owner, then key: one entry per component an operation set or removed, with the
  // kind of the last such operation. The components an inserted entity, page or relation comes
  // with are not listed.
  std::vector<ComponentChange> components;
  // Ascending by id. A relation inserted and then re-valued stays Inserted.
  std::vector<RelationChange> relations;

  static Change from_operations(storage::Revision base_revision, storage::Revision revision,
                                std::span<const Operation> operations);

  friend bool operator==(const Change&, const Change&) = default;
};

}  // namespace tovana::scene
