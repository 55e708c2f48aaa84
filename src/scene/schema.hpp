#pragma once
// The schema rules: which combinations of scene components an entity may carry, where groups,
// text groups and text layers may stand in a page tree, and which entities the built-in relation
// kinds may connect, and how often.
//
// The rules are checked, never repaired: each check changes nothing and returns its first failure.
// A broken rule is Invalid with a short message naming the offending id; failures of lookups and
// of decoding are passed on unchanged. State::validate runs the whole set on a State; finishing an
// edit runs validate_entity and validate_relation on what the edit touched, and adding a relation
// runs validate_new_relation first.

#include "scene/component.hpp"
#include "scene/component_list.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/structure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovana::scene {
class PageState;
class State;
struct EntityNode;
}  // namespace tovana::scene

namespace tovana::scene::schema {

// The bit of one scene component key (dev.tovana.project 0x1 up to dev.tovana.entity.origin
// 0x20000); 0 for every other key, such as the pipeline's.
std::uint32_t component_mask(std::string_view key);

// Decodes every component filed under one of the scene's keys as its type, with the given
// context (schema, decoding, the type's rules, references); other keys are not looked at.
Status validate_components(const ComponentList& components, const ReferenceContext& context);

// The combination rules and the place in the tree of one entity of the State.
Status validate_entity(const State& state, const EntityId& entity);

// The text groups of one page, each decoded once (with a context that accepts every reference),
// in pre-order. A text group must not share its language with another of its page; checking that
// against this census instead of decoding the others again keeps validating a whole page linear in
// its number of text groups.
class PageTextGroups {
 public:
  static PageTextGroups of(const State& state, const EntityId& page);

  // The text group record of `entity` as decoded here, or null for one not among them.
  const Result<TextGroup>* decoded(const EntityId& entity) const;

  // For the text group `entity` whose own record decoded to `own`: the failure that scanning the
  // others of the page in pre-order meets first (one that does not decode, or one of the same
  // language), or none.
  Status check_others(const EntityId& entity, const TextGroup& own) const;

 private:
  explicit PageTextGroups(const EntityId& page) : page_(page) {}

  EntityId page_;
  // In pre-order.
  std::vector<Result<TextGroup>> decoded_;
  std::unordered_map<EntityId, std::size_t> position_;
  // The first two positions of each language among the groups that decode.
  std::unordered_map<std::string, std::vector<std::size_t>> by_language_;
  std::optional<std::size_t> first_failure_;
};

// validate_entity with the text groups of the entity's page already read.
Status validate_entity(const State& state, const EntityId& entity, const PageTextGroups& groups);
// The same for a node of `page` at hand, which the State holds.
Status validate_entity(const State& state, const PageState& page, const EntityNode& node,
                       const PageTextGroups& groups);

// The relation's own validation and its endpoint requirements.
Status validate_relation_endpoints(const State& state, const Relation& relation,
                                   const ReferenceContext& context);
// A text layer holds at most one fits-to or flows-in relation.
Status validate_automatic_placement(const State& state, const Relation& relation);
// For a relation already in the State: "entity {} has multiple {} relations" when its source has
// two of a kind allowed once.
Status validate_relation(const State& state, const Relation& relation,
                         const ReferenceContext& context);
// For a relation about to be added: "entity {} already has a {} relation".
Status validate_new_relation(const State& state, const Relation& relation,
                             const ReferenceContext& context);

}  // namespace tovana::scene::schema
