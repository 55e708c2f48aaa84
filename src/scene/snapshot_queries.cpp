/*
 * Answers the relation reads that take a kind's description. The two kind-filtered reads hand the
 * State's ascending endpoint list to a RelationRange carrying the kind, which skips other kinds as
 * it iterates, and relation_from walks that range at most two matches to tell none, one or several
 * apart.
 */
#include "scene/snapshot.hpp"

#include <fmt/format.h>

namespace tovana::scene {

Result<std::optional<RelationRef>> Snapshot::relation_from(const semantics::RelationSpec& kind,
                                                           const EntityId& source) const {
  const RelationRange matching = relations_from_as(kind, source);
  auto it = matching.begin();
  if (it == matching.end()) return std::optional<RelationRef>();
  const RelationRef first = *it;
  // Stops at the second match: counting further would not change the error.
  if (++it != matching.end()) {
    return make_unexpected(Error::invalid(
        fmt::format("entity {} has multiple {} relations", source.to_string(), kind.name)));
  }
  return std::optional<RelationRef>(first);
}

RelationRange Snapshot::relations_to_as(const semantics::RelationSpec& kind,
                                        const EntityId& target) const {
  return RelationRange(*this, state_->incoming_relations(target), kind.kind());
}

RelationRange Snapshot::relations_from_as(const semantics::RelationSpec& kind,
                                          const EntityId& source) const {
  return RelationRange(*this, state_->outgoing_relations(source), kind.kind());
}

}  // namespace tovana::scene
