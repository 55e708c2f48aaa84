#pragma once
// The identities of the scene and the one rule that every dotted, namespaced name obeys.
//
// Entity and relation ids are 16-byte UUIDs held by value. They compare, hash and sort by their
// bytes from the first to the last, which for version 7 ids is the order in which they were made.
// They print as the hyphenated lower-case UUID, and are stored as revision 1 followed by the 16
// bytes.
//
// Producer ids, relation kinds, region kinds, text roles and the keys of the typography extension
// map are namespaced names: at most 255 bytes, at least one dot, and every dot-separated segment a
// non-empty run of ASCII letters, digits, "_" and "-".

#include "base/display.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "storage/ids.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::scene {

class Error;

// An entity of a page tree: a page root, a group, a raster or text layer, a text content or an
// analysis region. A page is named by the id of its root entity.
class EntityId {
 public:
  // A fresh id from the process-wide version 7 generator: ids made in one process strictly
  // increase.
  static EntityId create() { return EntityId(base::uuid_v7()); }
  static EntityId from_uuid(const base::Uuid& uuid) { return EntityId(uuid); }
  // The hyphenated form with hexadecimal digits of either case; none for anything else.
  static std::optional<EntityId> parse(std::string_view text);

  const base::Uuid& uuid() const { return uuid_; }
  const std::array<std::uint8_t, 16>& bytes() const { return uuid_.bytes; }

  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const { return uuid_.to_string(); }
  // EntityId(0190...-...), for diagnostics.
  std::string debug_string() const { return "EntityId(" + to_string() + ")"; }

  void write(base::Writer& w) const;
  static base::Decoded<EntityId> read(base::Reader& r);

  friend auto operator<=>(const EntityId&, const EntityId&) = default;

 private:
  explicit EntityId(const base::Uuid& uuid) : uuid_(uuid) {}
  base::Uuid uuid_;
};

// A relation between two entities: the shape of EntityId, a type of its own.
class RelationId {
 public:
  static RelationId create() { return RelationId(base::uuid_v7()); }
  static RelationId from_uuid(const base::Uuid& uuid) { return RelationId(uuid); }
  static std::optional<RelationId> parse(std::string_view text);

  const base::Uuid& uuid() const { return uuid_; }
  const std::array<std::uint8_t, 16>& bytes() const { return uuid_.bytes; }

  std::string to_string() const { return uuid_.to_string(); }
  std::string debug_string() const { return "RelationId(" + to_string() + ")"; }

  void write(base::Writer& w) const;
  static base::Decoded<RelationId> read(base::Reader& r);

  friend auto operator<=>(const RelationId&, const RelationId&) = default;

 private:
  explicit RelationId(const base::Uuid& uuid) : uuid_(uuid) {}
  base::Uuid uuid_;
};

// The project whose scene this is: the document id of its storage. It prints and is stored
// exactly as that document id.
class ProjectId {
 public:
  explicit ProjectId(const storage::DocumentId& document) : document_(document) {}

  const storage::DocumentId& document() const { return document_; }
  std::string to_string() const { return document_.to_string(); }
  std::string debug_string() const { return "ProjectId(" + to_string() + ")"; }

  void write(base::Writer& w) const { document_.write(w); }
  static base::Decoded<ProjectId> read(base::Reader& r);

  friend auto operator<=>(const ProjectId&, const ProjectId&) = default;

 private:
  storage::DocumentId document_;
};

// The pipeline producer that generated a value, such as "dev.tovana.pipeline.ocr".
class ProducerId {
 public:
  // Refuses a text that is not a namespaced name with "invalid producer: {text}".
  static tl::expected<ProducerId, Error> create(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  void write(base::Writer& w) const;
  // Takes the stored text as it is: a stored producer is judged when the component holding it is
  // validated.
  static base::Decoded<ProducerId> read(base::Reader& r);

  friend auto operator<=>(const ProducerId&, const ProducerId&) = default;

 private:
  explicit ProducerId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// True when `text` is non-empty, all ASCII without NUL, holds a dot when `require_dot` is set, and
// every dot-separated segment is a non-empty run of ASCII letters, digits, "_" and "-". The one
// check behind component keys and namespaced names.
bool valid_name(std::string_view text, bool require_dot);

// Whether `value` obeys the namespaced-name rule: at most 255 bytes obeying valid_name with a dot.
// Looks only at the borrowed bytes.
bool is_namespaced_name(std::string_view value);

// Success, or Error::Invalid with "invalid {what}: {value}" (what is "producer", "relation kind",
// "region kind", "text role" or "typography extension").
tl::expected<void, Error> validate_namespaced(std::string_view value, std::string_view what);

}  // namespace tovana::scene

template <>
struct std::hash<tovana::scene::EntityId> {
  std::size_t operator()(const tovana::scene::EntityId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 8; i < 16; ++i)
      h = h << 8 | id.bytes()[i];
    return h;
  }
};

template <>
struct std::hash<tovana::scene::RelationId> {
  std::size_t operator()(const tovana::scene::RelationId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 8; i < 16; ++i)
      h = h << 8 | id.bytes()[i];
    return h;
  }
};

// The functions above return the scene error; make it complete for every includer, whichever of
// the two headers comes first.
#include "scene/error.hpp"
