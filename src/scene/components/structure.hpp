#pragma once
// The skeleton of a project: the project component with its languages, the page component that
// marks a page root, the origin every entity carries, and the value of a relation.
//
// Every type here is stored at revision 1 with its fields in declaration order.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {

// The project-level component: the language the pages were lettered in and the target languages
// of the project's editions. Encoded empty it is 01 00 00.
struct Project {
  static constexpr std::string_view kKey = "dev.tovana.project";
  static constexpr std::uint32_t kSchema = 1;

  // Absent until set.
  std::optional<LanguageTag> source_language;
  // In the order the editions were made; no tag twice ("en" and "EN" are two tags).
  std::vector<LanguageTag> editions;

  // Every tag valid (the first bad tag's error), then "editions contain duplicates".
  Status validate() const;
  void write(base::Writer& w) const;
  static base::Decoded<Project> read(base::Reader& r);

  friend bool operator==(const Project&, const Project&) = default;
};

// Marks a page root and gives its label and its size in pixels of the source image. Page
// coordinates run from (0, 0) to (width, height).
struct Page {
  static constexpr std::string_view kKey = "dev.tovana.page";
  static constexpr std::uint32_t kSchema = 1;

  // At most 4096 bytes without NUL; may be empty.
  std::string label;
  // Both finite and greater than 0.
  double width = 0;
  double height = 0;

  // "page label or dimensions are invalid".
  Status validate() const;
  void write(base::Writer& w) const;
  static base::Decoded<Page> read(base::Reader& r);

  friend bool operator==(const Page&, const Page&) = default;
};

// Who created an entity; every entity has one. The entity operations of the edits write it
// directly, never through stamping, so the type declares no stampable origin.
struct EntityOrigin {
  static constexpr std::string_view kKey = "dev.tovana.entity.origin";
  static constexpr std::uint32_t kSchema = 1;

  Origin origin;

  Status validate() const { return origin.validate(); }
  void write(base::Writer& w) const;
  static base::Decoded<EntityOrigin> read(base::Reader& r);

  friend bool operator==(const EntityOrigin&, const EntityOrigin&) = default;
};

// The kind of a relation: a namespaced name, compared by its text. Kinds other than the built-in
// ones may be stored; they are just not endpoint-checked.
class RelationKind {
 public:
  static constexpr std::string_view kInside = "dev.tovana.relation.inside";
  static constexpr std::string_view kFitsTo = "dev.tovana.relation.fits-to";
  static constexpr std::string_view kFlowsIn = "dev.tovana.relation.flows-in";
  static constexpr std::string_view kPresents = "dev.tovana.relation.presents";
  static constexpr std::string_view kRecognizedFrom = "dev.tovana.relation.recognized-from";

  // The kind, or Invalid "invalid relation kind: {text}".
  static Result<RelationKind> create(std::string_view text);
  // One of the constants above; any other text is a programming fault.
  static RelationKind builtin(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  void write(base::Writer& w) const;
  // Takes the stored text unchecked; the relation's validation judges it.
  static base::Decoded<RelationKind> read(base::Reader& r);

  friend auto operator<=>(const RelationKind&, const RelationKind&) = default;

 private:
  explicit RelationKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The value of a relation from one entity to another. It is validated like a component but is
// stored in the relation's own record under its RelationId, not under a component key.
struct Relation {
  Origin origin;
  RelationKind kind;
  EntityId source;
  EntityId target;

  // The origin, the kind ("invalid relation kind: {}"), then the context's entity test on the
  // source and the target ("relation endpoint is missing").
  Status validate(const ReferenceContext& context) const;
  void write(base::Writer& w) const;
  static base::Decoded<Relation> read(base::Reader& r);

  friend bool operator==(const Relation&, const Relation&) = default;
};

}  // namespace tovana::scene
