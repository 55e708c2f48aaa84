#pragma once
// The check every commit runs on the State it is about to save: the load rules of whatever the
// commit's operations touched, so that a saved revision always opens again.
//
// Opening a project validates the whole State. A commit does not repeat that: the revision it
// starts from passed it, and only what the operations touched can have changed. The touched part
// is
//
//   pages       those an operation inserted, moved, changed the tree or components of, and the
//               pages holding the endpoints (old and new) of a relation it inserted, removed or
//               re-valued;
//   relations   every relation with an endpoint on a touched page or on an entity the operations
//               removed, and every relation an operation inserted, re-valued or gave components;
//   project     its components, when an operation set or removed one of them.
//
// Patches built by an edit passed these rules when the edit finished, but rebased patches and
// undo (which applies recorded inverses without an edit) did not; the session checks them all.

#include "scene/error.hpp"
#include "scene/operation.hpp"
#include "scene/state.hpp"

#include <span>

namespace tovana::scene {

// The first failure of the rules above on `state`, the result of `operations`.
Status validate_touched(const State& state, std::span<const Operation> operations);

}  // namespace tovana::scene
