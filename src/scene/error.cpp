/*
 * Renders a scene Error as text. message() gives the display text and debug_string() gives the
 * alternative's name with its field. Each does this by visiting the variant with one lambda per
 * alternative, so adding an alternative to Error::Variant stops both from compiling until each has
 * a case for it. source() looks only at Storage and Codec, and passes on the cause held by the
 * wrapped error.
 */
#include "scene/error.hpp"

#include "base/overloaded.hpp"
#include "base/quoted.hpp"

#include <fmt/format.h>

namespace tovana::scene {

// Storage and Codec show the wrapped error's own message as it is; Invalid, Authorship and
// PatchConflict put a fixed prefix before their detail.
std::string Error::message() const {
  return std::visit(
      base::Overloaded{
          [](const Storage& e) { return e.error.message(); },
          [](const Codec& e) { return e.error.message(); },
          [](const Invalid& e) { return "invalid project: " + e.detail; },
          [](const EntityNotFound& e) {
            return fmt::format("entity {} is not part of the project hierarchy", e.entity);
          },
          [](const RelationNotFound& e) {
            return fmt::format("relation {} was not found", e.relation);
          },
          [](const MultipleParents& e) {
            return fmt::format("entity {} already has a parent", e.entity);
          },
          [](const HierarchyCycle&) {
            // A std::string rather than a literal, so that every lambda returns the same type,
            // which std::visit requires.
            return std::string("hierarchy operation would create a cycle");
          },
          [](const NonEmptyEntity& e) { return fmt::format("entity {} has children", e.entity); },
          [](const IncidentRelations& e) {
            return fmt::format("entity {} has incident relations", e.entity);
          },
          [](const Authorship& e) { return "component authorship conflict: " + e.detail; },
          [](const PatchConflict& e) { return "patch conflict: " + e.detail; },
          [](const UnsupportedComponent& e) {
            return fmt::format("component {} has unsupported schema {}", e.kind, e.schema);
          },
          [](const ReferenceMismatch& e) {
            return "component reference envelope does not match its decoded value: " + e.key;
          },
      },
      v_);
}

// get returns null for any other alternative, so only the two wrapped errors can report a cause.
std::optional<std::string> Error::source() const {
  if (auto* e = get<Storage>()) return e->error.source();
  if (auto* e = get<Codec>()) return e->error.source();
  return std::nullopt;
}

std::string Error::debug_string() const {
  return std::visit(
      base::Overloaded{
          [](const Storage& e) { return "Storage(" + base::quoted(e.error.message()) + ")"; },
          [](const Codec& e) { return "Codec(" + base::quoted(e.error.message()) + ")"; },
          [](const Invalid& e) { return "Invalid(" + base::quoted(e.detail) + ")"; },
          [](const EntityNotFound& e) { return "EntityNotFound(" + e.entity.debug_string() + ")"; },
          [](const RelationNotFound& e) {
            return "RelationNotFound(" + e.relation.debug_string() + ")";
          },
          [](const MultipleParents& e) {
            return "MultipleParents(" + e.entity.debug_string() + ")";
          },
          [](const HierarchyCycle&) { return std::string("HierarchyCycle"); },
          [](const NonEmptyEntity& e) { return "NonEmptyEntity(" + e.entity.debug_string() + ")"; },
          [](const IncidentRelations& e) {
            return "IncidentRelations(" + e.entity.debug_string() + ")";
          },
          [](const Authorship& e) { return "Authorship(" + base::quoted(e.detail) + ")"; },
          [](const PatchConflict& e) { return "PatchConflict(" + base::quoted(e.detail) + ")"; },
          [](const UnsupportedComponent& e) {
            // The doubled braces print as literal braces, giving UnsupportedComponent { kind:
            // "...", schema: 2 } for schema 2.
            return fmt::format("UnsupportedComponent {{ kind: {}, schema: {} }}", base::quoted(e.kind),
                               e.schema);
          },
          [](const ReferenceMismatch& e) { return "ReferenceMismatch(" + base::quoted(e.key) + ")"; },
      },
      v_);
}

}  // namespace tovana::scene
