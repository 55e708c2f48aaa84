// Comparing two States by what they hold, whatever their slot layout and counters.

#include "scene/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace tovana::scene {

namespace {

bool same_record(const ComponentRecord& a, const ComponentRecord& b) {
  // The four-iterator std::equal also compares lengths, so the schema, payload bytes, entity
  // references and blobs must all match exactly.
  return a.schema() == b.schema() &&
         std::equal(a.payload().begin(), a.payload().end(), b.payload().begin(),
                    b.payload().end()) &&
         std::equal(a.entities().begin(), a.entities().end(), b.entities().begin(),
                    b.entities().end()) &&
         std::equal(a.blobs().begin(), a.blobs().end(), b.blobs().begin(), b.blobs().end());
}

// Compares the two lists position by position, so the same components in another order count as a
// difference. The result describes the first difference, or is empty when the lists match.
std::optional<std::string> list_difference(const ComponentList& a, const ComponentList& b,
                                           std::string_view owner) {
  if (a.size() != b.size()) {
    return fmt::format("{} holds {} components against {}", owner, a.size(), b.size());
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) {
      return fmt::format("{} holds {} where the other holds {}", owner, a[i].first.text(),
                         b[i].first.text());
    }
    if (!same_record(a[i].second, b[i].second)) {
      return fmt::format("{} has another {} record", owner, a[i].first.text());
    }
  }
  return std::nullopt;
}

// The per-component index of a page in ids, so that pages with different slot layouts compare.
std::map<std::string, std::set<EntityId>> component_index(
    const PageState& page,
    const std::unordered_map<std::string, std::unordered_set<LocalEntityKey, SlotKeyHash>>& index) {
  // Local keys are turned into entity ids, and the ordered map and set make the result comparable
  // with ==, whatever order the hash containers iterate in.
  std::map<std::string, std::set<EntityId>> out;
  for (const auto& [key, holders] : index) {
    auto& ids = out[key];
    for (LocalEntityKey holder : holders)
      ids.insert(page.node(holder).id);
  }
  return out;
}

template <class K, class V>
std::map<K, V> entries(const PersistentMap<K, V>& map) {
  // Copies into an ordered std::map so that two persistent maps compare by content alone.
  std::map<K, V> out;
  map.for_each([&](const K& key, const V& value) { out.emplace(key, value); });
  return out;
}

}  // namespace

// Returns a message naming the first difference found, or nullopt when both States hold the same
// content.
std::optional<std::string> State::content_difference(const State& other) const {
  if (project_ != other.project_) return std::string("the projects differ");
  if (*page_order_ != *other.page_order_) return std::string("the page orders differ");
  if (auto d = list_difference(*project_components_, *other.project_components_, "the project"))
    return d;
  if (pages_.size() != other.pages_.size()) {
    return fmt::format("{} page states against {}", pages_.size(), other.pages_.size());
  }

  std::optional<std::string> found;
  // for_each cannot stop early, so once found is set, each later call returns at once.
  pages_.for_each([&](const EntityId& id, const std::shared_ptr<PageState>& page) {
    if (found) return;
    const auto* theirs = other.pages_.find(id);
    if (theirs == nullptr) {
      found = fmt::format("page {} is only in one State", id.to_string());
      return;
    }
    const PageState& a = *page;
    const PageState& b = **theirs;
    // Each page's root must carry the page's own id on both sides.
    if (a.node(a.root()).id != id || b.node(b.root()).id != id) {
      found = fmt::format("page {} has another root", id.to_string());
      return;
    }
    // Matching entity counts and id-index sizes, together with each walked id being found in b,
    // mean neither page holds extra entities.
    if (a.entity_count() != b.entity_count() || a.index_.size() != b.index_.size()) {
      found = fmt::format("page {} holds {} entities against {}", id.to_string(), a.entity_count(),
                          b.entity_count());
      return;
    }
    // The trees walked together from the root: each node's id, parent and children in order.
    for (LocalEntityKey key : a.preorder(a.root())) {
      const EntityNode& mine = a.node(key);
      const std::string owner = fmt::format("entity {}", mine.id.to_string());
      auto their_key = b.key_of(mine.id);
      if (!their_key) {
        found = owner + " is only in one State";
        return;
      }
      // Also checks a's own index: the id must lead back to the node that the walk reached.
      auto own_key = a.key_of(mine.id);
      if (!own_key || *own_key != key) {
        found = owner + " is not indexed at its node";
        return;
      }
      const EntityNode& their = b.node(*their_key);
      if (their.id != mine.id) {
        found = owner + " is indexed at another node";
        return;
      }
      // Parents are compared by entity id, since the two pages may use different local keys for
      // the same entity.
      const bool parents_agree =
          mine.parent.has_value() == their.parent.has_value() &&
          (!mine.parent || a.node(*mine.parent).id == b.node(*their.parent).id);
      if (!parents_agree) {
        found = owner + " has another parent";
        return;
      }
      // Children are compared by id and in order, with equal lengths required.
      const bool children_agree = std::equal(
          mine.children.begin(), mine.children.end(), their.children.begin(), their.children.end(),
          [&](LocalEntityKey x, LocalEntityKey y) { return a.node(x).id == b.node(y).id; });
      if (!children_agree) {
        found = owner + " has other children";
        return;
      }
      if (auto d = list_difference(mine.components, their.components, owner)) {
        found = std::move(d);
        return;
      }
    }
    // Compares which entities hold each component by id, not by slot.
    if (component_index(a, a.by_component_) != component_index(b, b.by_component_)) {
      found = fmt::format("page {} has another component index", id.to_string());
    }
  });
  if (found) return found;

  // Compared after the pages, so a difference inside a page is reported first.
  if (entries(entity_pages_) != entries(other.entity_pages_)) {
    return std::string("the entity-to-page indexes differ");
  }

  if (relations_.size() != other.relations_.size()) {
    return fmt::format("{} relations against {}", relations_.size(), other.relations_.size());
  }
  relations_.for_each([&](const RelationId& id, const std::shared_ptr<RelationState>& mine) {
    if (found) return;
    const RelationState* theirs = other.relation(id);
    const std::string owner = fmt::format("relation {}", id.to_string());
    if (theirs == nullptr) {
      found = owner + " is only in one State";
    } else if (!(mine->relation == theirs->relation)) {
      found = owner + " has another value";
    } else {
      // An empty result from list_difference leaves found unset, so the walk goes on to the next
      // relation.
      found = list_difference(mine->components, theirs->components, owner);
    }
  });
  if (found) return found;

  // Each entity's list is copied in its stored order, so the lists must match in order, not just
  // in content.
  auto endpoint_lists = [](const EndpointMap& map) {
    std::map<EntityId, std::vector<RelationId>> out;
    map.for_each([&](const EntityId& entity, const std::shared_ptr<std::vector<RelationId>>& list) {
      out.emplace(entity, *list);
    });
    return out;
  };
  if (endpoint_lists(outgoing_relations_) != endpoint_lists(other.outgoing_relations_)) {
    return std::string("the outgoing relation lists differ");
  }
  if (endpoint_lists(incoming_relations_) != endpoint_lists(other.incoming_relations_)) {
    return std::string("the incoming relation lists differ");
  }
  // Every part has matched: the pages, the entity-to-page index, the relations and both endpoint
  // maps.
  return std::nullopt;
}

}  // namespace tovana::scene
