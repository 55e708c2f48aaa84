#include "scene/error.hpp"

#include <fmt/format.h>

namespace tovana::scene {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A text field as diagnostics show it: quoted, with quotes, backslashes and control bytes escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Error::message() const {
  return std::visit(
      Overloaded{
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

std::optional<std::string> Error::source() const {
  if (auto* e = get<Storage>()) return e->error.source();
  if (auto* e = get<Codec>()) return e->error.source();
  return std::nullopt;
}

std::string Error::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Storage& e) { return "Storage(" + debug_quoted(e.error.message()) + ")"; },
          [](const Codec& e) { return "Codec(" + debug_quoted(e.error.message()) + ")"; },
          [](const Invalid& e) { return "Invalid(" + debug_quoted(e.detail) + ")"; },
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
          [](const Authorship& e) { return "Authorship(" + debug_quoted(e.detail) + ")"; },
          [](const PatchConflict& e) { return "PatchConflict(" + debug_quoted(e.detail) + ")"; },
          [](const UnsupportedComponent& e) {
            return fmt::format("UnsupportedComponent {{ kind: {}, schema: {} }}", debug_quoted(e.kind),
                               e.schema);
          },
          [](const ReferenceMismatch& e) { return "ReferenceMismatch(" + debug_quoted(e.key) + ")"; },
      },
      v_);
}

}  // namespace tovana::scene
