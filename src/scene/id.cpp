#include "scene/id.hpp"

#include <fmt/format.h>

namespace tovana::scene {
namespace {

constexpr std::uint16_t kIdRevision = 1;

base::Decoded<base::Uuid> read_uuid(base::Reader& r, std::string_view type) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != kIdRevision) {
    return make_unexpected(base::CodecError::invalid_revision(revision, type));
  }
  base::Uuid uuid;
  uuid.bytes = TRY(r.array<16>());
  return uuid;
}

void write_uuid(base::Writer& w, const base::Uuid& uuid) {
  w.revision(kIdRevision);
  w.fixed(uuid.bytes);
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<EntityId> EntityId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return EntityId(*uuid);
}

void EntityId::write(base::Writer& w) const {
  write_uuid(w, uuid_);
}

base::Decoded<EntityId> EntityId::read(base::Reader& r) {
  return EntityId(TRY(read_uuid(r, "EntityId")));
}

std::optional<RelationId> RelationId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return RelationId(*uuid);
}

void RelationId::write(base::Writer& w) const {
  write_uuid(w, uuid_);
}

base::Decoded<RelationId> RelationId::read(base::Reader& r) {
  return RelationId(TRY(read_uuid(r, "RelationId")));
}

base::Decoded<ProjectId> ProjectId::read(base::Reader& r) {
  return ProjectId(TRY(storage::DocumentId::read(r)));
}

tl::expected<ProducerId, Error> ProducerId::create(std::string_view text) {
  TRY(validate_namespaced(text, "producer"));
  return ProducerId(std::string(text));
}

void ProducerId::write(base::Writer& w) const {
  w.revision(kIdRevision);
  w.string(text_);
}

base::Decoded<ProducerId> ProducerId::read(base::Reader& r) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != kIdRevision) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "ProducerId"));
  }
  return ProducerId(TRY(r.string()));
}

bool is_namespaced_name(std::string_view value) {
  if (value.size() > 255) return false;
  if (value.find('.') == std::string_view::npos) return false;
  std::size_t segment = 0;  // length of the segment being scanned
  for (char c : value) {
    if (c == '.') {
      if (segment == 0) return false;
      segment = 0;
    } else if (is_name_byte(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment != 0;
}

Status validate_namespaced(std::string_view value, std::string_view what) {
  if (is_namespaced_name(value)) return {};
  return make_unexpected(Error::invalid(fmt::format("invalid {}: {}", what, value)));
}

}  // namespace tovana::scene
