/*
 * Checks and writes the observations an edit records of what it read. check() visits the variant
 * and runs the check_one overload for its alternative against a given state, failing with a
 * PatchConflict when the state differs. Page order and pages compare versions, children compare
 * the ordered id list, and components compare fingerprints. write() emits revision 1 and the kind,
 * then the alternative's fields, with a presence flag before each optional value and a count
 * before the children.
 */
#include "scene/observation.hpp"

#include "base/overloaded.hpp"

#include <fmt/format.h>

namespace tovana::scene {

namespace {

Error conflict(std::string detail) {
  return Error(Error::PatchConflict{std::move(detail)});
}

Status check_one(const Observation::PageOrder& seen, const State& state) {
  if (state.page_order_version() != seen.version) {
    return make_unexpected(conflict("observed project page order changed"));
  }
  return {};
}

Status check_one(const Observation::Page& seen, const State& state) {
  std::optional<std::uint64_t> now;
  // A page absent from the state leaves `now` empty. An observation of an absent page passes only
  // if the page is still absent, and one holding a version fails if the page is gone.
  if (auto page = state.page(seen.page)) now = (*page)->version();
  if (now != seen.version) {
    return make_unexpected(conflict(fmt::format("observed page {} changed", seen.page)));
  }
  return {};
}

Status check_one(const Observation::Children& seen, const State& state) {
  const auto changed = [&] {
    return make_unexpected(conflict(fmt::format("children of entity {} changed", seen.entity)));
  };
  if (!state.contains_entity(seen.entity)) return changed();
  const std::vector<EntityId> now = TRY(state.child_ids(seen.entity));
  // The lists are compared in order, so reordered children count as a change.
  if (now != seen.children) return changed();
  return {};
}

Status check_one(const Observation::Component& seen, const State& state) {
  const ComponentRecord* now = nullptr;
  if (const EntityId* id = seen.owner.entity()) {
    now = TRY(state.component(*id, seen.key.text()));
  } else if (const RelationId* id = seen.owner.relation()) {
    now = TRY(state.relation_component(*id, seen.key.text()));
  } else {
    now = state.project_component(seen.key.text());
  }
  // A component observed absent has no fingerprint and passes only while it stays absent; one
  // observed present must have the same fingerprint now.
  const bool same =
      now == nullptr ? !seen.fingerprint.has_value() : seen.fingerprint == now->fingerprint();
  if (!same) {
    return make_unexpected(conflict(fmt::format("observed component {} changed", seen.key.text())));
  }
  return {};
}

}  // namespace

Status Observation::check(const State& state) const {
  return std::visit([&](const auto& seen) { return check_one(seen, state); }, v_);
}

void Observation::write(base::Writer& w) const {
  w.revision(1);
  w.variant(kind());
  std::visit(base::Overloaded{
                 [&](const PageOrder& seen) { w.varint(seen.version); },
                 [&](const Page& seen) {
                   seen.page.write(w);
                   w.presence(seen.version.has_value());
                   if (seen.version) w.varint(*seen.version);
                 },
                 [&](const Children& seen) {
                   seen.entity.write(w);
                   w.varint(seen.children.size());
                   for (const EntityId& child : seen.children)
                     child.write(w);
                 },
                 [&](const Component& seen) {
                   seen.owner.write(w);
                   seen.key.write(w);
                   w.presence(seen.fingerprint.has_value());
                   if (seen.fingerprint) w.fixed(*seen.fingerprint);
                 },
             },
             v_);
}

}  // namespace tovana::scene
