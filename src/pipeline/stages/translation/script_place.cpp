// GCC 12 takes the inactive alternative of a copied origin for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/translation/script_place.hpp"

#include "base/try.hpp"
#include "page/panels.hpp"
#include "page/text.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "pipeline/stages/translation/page_view.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace tovana::pipeline::script {
namespace {

namespace translate = stages::service::translate;

// |Σ (x_i·y_(i+1) − x_(i+1)·y_i)| / 2 over the points taken cyclically.
double outline_area(const std::vector<scene::Point>& points) {
  // Shoelace sum: for the square (0,0),(2,0),(2,2),(0,2) the terms are 0, 4, 4, 0, giving 8 and an
  // area of 4. The absolute value makes the winding direction irrelevant, and no points give 0.
  double twice = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const scene::Point& a = points[i];
    const scene::Point& b = points[(i + 1) % points.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::abs(twice) / 2;
}

bool holds(const page::Box& box, double x, double y) {
  // Edges count as inside, so a point exactly on a border is held.
  return box.x0 <= x && x <= box.x1 && box.y0 <= y && y <= box.y1;
}

// The positions in reading order.
std::vector<std::size_t> reading_order(const std::vector<ScriptBox>& boxes,
                                       const std::vector<std::size_t>& positions,
                                       const std::vector<page::Box>& panels, bool right_to_left) {
  std::vector<page::Box> texts;
  texts.reserve(positions.size());
  for (std::size_t at : positions)
    texts.push_back(boxes[at].bounds);
  // panels_first sees only this subset and returns indices into it, which are mapped back to box
  // positions: positions {2,5,7} with order {1,0,2} give {5,2,7}.
  const std::vector<std::size_t> order = page::panels::panels_first(texts, panels, right_to_left);
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (std::size_t i : order)
    out.push_back(positions[i]);
  return out;
}

// Deals `lines` out over `regions` in order; the lines left over are not placed.
void deal(const std::vector<std::size_t>& regions,
          const std::vector<const page::script::ScriptEntry*>& lines, Placement& out) {
  // The i-th line goes to the i-th region. With 3 lines and 2 regions the third line is not
  // placed, and surplus regions receive nothing.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < regions.size()) {
      out.placed.emplace_back(regions[i], lines[i]->text);
    } else {
      out.not_placed.push_back(NotPlacedLine{lines[i]->text, lines[i]->sound_effect});
    }
  }
}

// Reached only when every entry has a position, so the dereference is always valid. Positions are
// fractions of the page: (0.5, 0.25) on 800×1200 is (400, 300). Each box takes at most one entry.
Placement by_position(const std::vector<ScriptBox>& boxes,
                      const std::vector<page::script::ScriptEntry>& entries, std::uint32_t width,
                      std::uint32_t height) {
  Placement out;
  std::vector<bool> taken(boxes.size(), false);
  for (const page::script::ScriptEntry& entry : entries) {
    const double x = static_cast<double>(entry.position->x) * width;
    const double y = static_cast<double>(entry.position->y) * height;
    std::optional<std::size_t> chosen;
    // The first untaken box containing the point wins, in candidate order.
    for (std::size_t i = 0; i < boxes.size() && !chosen; ++i) {
      if (!taken[i] && holds(boxes[i].bounds, x, y)) chosen = i;
    }
    if (!chosen) {
      // Otherwise the untaken box with the nearest centre wins; the strict < keeps the earlier box
      // on a tie.
      double nearest = 0;
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (taken[i]) continue;
        const double dx = static_cast<double>(boxes[i].bounds.centre_x()) - x;
        const double dy = static_cast<double>(boxes[i].bounds.centre_y()) - y;
        const double distance = std::hypot(dx, dy);
        if (!chosen || distance < nearest) {
          chosen = i;
          nearest = distance;
        }
      }
    }
    // Nothing is chosen only when every box is already taken, that is, when there are more entries
    // than boxes.
    if (!chosen) {
      out.not_placed.push_back(NotPlacedLine{entry.text, entry.sound_effect});
      continue;
    }
    taken[*chosen] = true;
    out.placed.emplace_back(*chosen, entry.text);
  }
  return out;
}

Placement by_reading_order(const std::vector<ScriptBox>& boxes,
                           const std::vector<page::script::ScriptEntry>& entries,
                           const std::vector<page::Box>& panels, bool right_to_left) {
  std::vector<const page::script::ScriptEntry*> ordinary, effects;
  for (const page::script::ScriptEntry& entry : entries)
    (entry.sound_effect ? effects : ordinary).push_back(&entry);

  // The regions least likely to hold dialogue come first and are set aside for sound effects.
  std::vector<std::size_t> rank(boxes.size());
  std::iota(rank.begin(), rank.end(), std::size_t{0});
  // A box outside a bubble ranks with fill 1.3. Sound-effect boxes sort first whatever their fill,
  // then lower fill comes first, and the stable sort keeps the walk order among equal fills.
  auto fill = [&boxes](std::size_t at) { return boxes[at].in_bubble ? boxes[at].fill : 1.3; };
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
    if (boxes[a].sfx != boxes[b].sfx) return boxes[a].sfx;
    return fill(a) < fill(b);
  });
  // As many boxes are set aside as exceed the ordinary lines: 7 boxes and 5 ordinary lines put the
  // 2 first-ranked boxes aside. With 5 boxes or fewer none is set aside, and every sound effect
  // goes unplaced.
  const std::size_t aside_count =
      boxes.size() > ordinary.size() ? boxes.size() - ordinary.size() : 0;
  std::vector<bool> aside(boxes.size(), false);
  for (std::size_t i = 0; i < aside_count; ++i)
    aside[rank[i]] = true;
  std::vector<std::size_t> kept, set_aside;
  for (std::size_t at = 0; at < boxes.size(); ++at)
    (aside[at] ? set_aside : kept).push_back(at);

  Placement out;
  Placement effect_part;
  // Ordinary lines and sound effects are dealt separately, each in reading order, and the effects'
  // results are appended after the ordinary ones.
  deal(reading_order(boxes, kept, panels, right_to_left), ordinary, out);
  deal(reading_order(boxes, set_aside, panels, right_to_left), effects, effect_part);
  out.placed.insert(out.placed.end(), effect_part.placed.begin(), effect_part.placed.end());
  out.not_placed.insert(out.not_placed.end(), effect_part.not_placed.begin(),
                        effect_part.not_placed.end());
  // Records (lines, boxes) whenever the counts differ, even if every line was placed.
  if (entries.size() != boxes.size()) {
    out.check_order.emplace(static_cast<std::uint32_t>(entries.size()),
                            static_cast<std::uint32_t>(boxes.size()));
  }
  return out;
}

bool every_line_has_a_position(const std::vector<page::script::ScriptEntry>& entries) {
  // An empty script is not positioned here, so it takes the reading-order path.
  return !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.position.has_value();
  });
}

}  // namespace

bool labelled_sfx(const std::optional<scene::DetectionAnalysis>& detection, std::string_view kind) {
  // A missing analysis counts as no label; otherwise any single label of the given kind suffices.
  if (!detection) return false;
  return std::any_of(
      detection->labels.begin(), detection->labels.end(),
      [kind](const scene::DetectionLabel& label) { return label.kind.text() == kind; });
}

tl::expected<bool, ErrorChain> sound_effect_box(const scene::Snapshot& snapshot,
                                                const scene::EntityId& content) {
  // A content not recognized from any region is not a sound effect.
  const auto recognized = TRY(snapshot.relation_from(scene::semantics::kRecognizedFrom, content));
  if (!recognized) return false;
  const scene::EntityId region = recognized->value().target;
  const auto detection = TRY(snapshot.component<scene::DetectionAnalysis>(region));
  return labelled_sfx(detection, scene::RegionKind::kSfx);
}

scene::Visibility used(const std::optional<scene::Visibility>& current, bool visible) {
  scene::Visibility out;
  // The result is always user-authored; it keeps the present opacity, or 1 when there is no
  // visibility.
  out.origin = scene::Origin::user();
  out.visible = visible;
  out.opacity = current ? current->opacity : 1.0F;
  return out;
}

// Same walk as the page view, but it also drops manual outlines and regions nothing was read from;
// assign and place address boxes by their index in this list.
tl::expected<std::vector<ScriptBox>, ErrorChain> candidates(const scene::Snapshot& snapshot,
                                                            const scene::EntityId& page) {
  std::vector<ScriptBox> out;
  const std::vector<scene::EntityId> below = TRY(snapshot.descendants(page));
  for (const scene::EntityId& entity : below) {
    const auto region = TRY(snapshot.component<scene::Region>(entity));
    if (!region || region->kind.text() != scene::RegionKind::kText) continue;
    const bool manual = TRY(outline::is_manual(snapshot, entity));
    if (manual) continue;
    const auto geometry = TRY(snapshot.component<scene::Geometry>(entity));
    if (!geometry || geometry->points.empty()) continue;
    const auto recognized = snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity);
    if (recognized.empty()) continue;

    ScriptBox box((*recognized.begin()).value().source);
    box.bounds = stages::service::page::region_box(geometry->points);
    const auto detection = TRY(snapshot.component<scene::DetectionAnalysis>(entity));
    box.sfx = labelled_sfx(detection, scene::RegionKind::kSfx);
    const auto inside = snapshot.relations_from_as(scene::semantics::kInside, entity);
    if (!inside.empty()) {
      const scene::EntityId bubble = (*inside.begin()).value().target;
      const auto outline = TRY(snapshot.component<scene::Geometry>(bubble));
      const double area = static_cast<double>(box.bounds.width()) * box.bounds.height();
      // Fill is set only when the bubble has an outline and the box has positive width and height:
      // outline area 200 over a 10×10 box gives 2.
      if (outline && box.bounds.width() > 0 && box.bounds.height() > 0) {
        box.in_bubble = true;
        box.fill = outline_area(outline->points) / area;
      }
    }
    out.push_back(box);
  }
  return out;
}

Placement assign(const std::vector<ScriptBox>& boxes,
                 const std::vector<page::script::ScriptEntry>& entries,
                 const std::vector<page::Box>& panels, std::uint32_t width, std::uint32_t height,
                 bool right_to_left) {
  // Placement by position needs at least one entry, all of them positioned.
  if (every_line_has_a_position(entries)) return by_position(boxes, entries, width, height);
  return by_reading_order(boxes, entries, panels, right_to_left);
}

tl::expected<Placement, ErrorChain> place(scene::Edit& edit, const scene::Snapshot& snapshot,
                                          const scene::EntityId& page,
                                          const scene::LanguageTag& edition,
                                          const std::vector<page::script::ScriptEntry>& entries,
                                          const page::Grey8& grey, bool right_to_left,
                                          const FromScript& mark) {
  const std::vector<ScriptBox> boxes = TRY(candidates(snapshot, page));
  // For an empty script this is true, so panels are not detected even though assign then reads in
  // order with no panels.
  const bool positioned = std::all_of(entries.begin(), entries.end(),
                                      [](const auto& entry) { return entry.position.has_value(); });
  std::vector<page::Box> panels;
  if (!positioned) panels = page::panels::panels(grey);
  Placement placement = assign(boxes, entries, panels, grey.width(), grey.height(), right_to_left);

  const std::map<scene::EntityId, scene::EntityId> layers =
      translate::edition_layers(snapshot, page, edition);
  const scene::Generation origin = TRY(stages::generation(stages::kOcrProducer, "script"));
  // One slot per box; a box that received no line stays empty.
  std::vector<std::optional<std::string>> lines(boxes.size());
  for (const auto& [at, text] : placement.placed)
    lines[at] = text;
  for (std::size_t at = 0; at < boxes.size(); ++at) {
    const scene::EntityId& content = boxes[at].content;
    std::optional<scene::Visibility> current;
    std::optional<scene::EntityId> made_or_found;
    // An existing edition layer is reused with its visibility read; otherwise one is made, and the
    // visibility starts from opacity 1.
    if (const auto found = layers.find(content); found != layers.end()) {
      made_or_found = found->second;
      auto visibility = TRY(snapshot.component<scene::Visibility>(found->second));
      current = std::move(visibility);
    } else {
      auto made = TRY(translate::edition_layer(edit, snapshot, page, edition, content, origin));
      made_or_found = made;
    }
    const scene::EntityId layer = *made_or_found;
    // Layer and content both become user-owned, whether or not a line was placed.
    TRY(edit.promote_entity_to_user(layer));
    TRY(edit.promote_entity_to_user(content));
    // A placed line is cased for the edition and marked as the user's. An unplaced box loses any
    // earlier translation and its layer is hidden.
    if (lines[at]) {
      const scene::Translation translation{
          {page::text::lettered_case(edition.text(), *lines[at]), scene::Origin::user()}, edition};
      TRY(edit.set(layer, translation));
    } else {
      TRY(edit.remove<scene::Translation>(layer));
    }
    TRY(edit.set(layer, used(current, lines[at].has_value())));
  }

  // Each page mark is set or removed on every call, so marks from an earlier placement cannot
  // linger.
  TRY(edit.set(page, mark));
  if (placement.check_order) {
    CheckOrder order;
    order.lines = placement.check_order->first;
    order.boxes = placement.check_order->second;
    TRY(edit.set(page, order));
  } else {
    TRY(edit.remove<CheckOrder>(page));
  }
  if (!placement.not_placed.empty()) {
    NotPlaced left;
    left.lines = placement.not_placed;
    TRY(edit.set(page, left));
  } else {
    TRY(edit.remove<NotPlaced>(page));
  }
  return placement;
}

}  // namespace tovana::pipeline::script
