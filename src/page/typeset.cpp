/*
 * Computes where and in which style a page's translations are lettered. Placer grows each text's
 * box towards its balloon and cuts it clear of other texts and earlier boxes through cut_away;
 * typography derives colours and size from the grey page under a box; the detail helpers serve
 * letter. Each place call adds its result to the boxes that later calls avoid, so calls follow
 * lettering order.
 */
#include "page/typeset.hpp"

#include "page/bubble.hpp"
#include "page/outline.hpp"
#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::page::typeset {

namespace {

// Minimum and maximum of coordinates let a NaN operand lose.
float lo(float a, float b) {
  // fmin and fmax return the other operand when one is NaN, so lo(NaN, 5) is 5.
  return std::fmin(a, b);
}
float hi(float a, float b) {
  return std::fmax(a, b);
}

float area_of(const Box& b) {
  return hi(b.x1 - b.x0, 0) * hi(b.y1 - b.y0, 0);
}

// Needs at least one point; place asserts this before calling.
Box bounds_of(const Polygon& p) {
  Box b{p.points.front().x, p.points.front().y, p.points.front().x, p.points.front().y};
  for (const Point& q : p.points) {
    b.x0 = lo(b.x0, q.x);
    b.y0 = lo(b.y0, q.y);
    b.x1 = hi(b.x1, q.x);
    b.y1 = hi(b.y1, q.y);
  }
  return b;
}

// Exact float equality, which lets place skip a text's own area among the blocked boxes.
bool same(const Box& a, const Box& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

}  // namespace

Placer::Placer(std::span<const LayoutText> texts) {
  blocked_.reserve(texts.size());
  for (const LayoutText& t : texts)
    blocked_.push_back(t.area);
}

Box Placer::place(const LayoutText& text, std::span<const Polygon> bubbles) {
  const Box& r = text.area;
  Box s = r;
  if (text.bubble) {
    TOVANA_ASSERT(*text.bubble < bubbles.size() && !bubbles[*text.bubble].points.empty());
    const Box b = bounds_of(bubbles[*text.bubble]);
    const float w = b.x1 - b.x0, h = b.y1 - b.y0;
    // Each edge reaches at least 15% inside the balloon but stops 6% from it: with a bubble from 0
    // to 200, x0 80 becomes max(min(80, 30), 12) = 30.
    s.x0 = hi(lo(r.x0, b.x0 + 0.15f * w), b.x0 + 0.06f * w);
    s.y0 = hi(lo(r.y0, b.y0 + 0.15f * h), b.y0 + 0.06f * h);
    s.x1 = lo(hi(r.x1, b.x1 - 0.15f * w), b.x1 - 0.06f * w);
    s.y1 = lo(hi(r.y1, b.y1 - 0.15f * h), b.y1 - 0.06f * h);
  }
  Box keep{hi(s.x0, r.x0), hi(s.y0, r.y0), lo(s.x1, r.x1), lo(s.y1, r.y1)};
  // keep is where the grown box and the text meet; when they do not meet, the whole text area must
  // survive every cut instead.
  if (!(keep.x0 < keep.x1 && keep.y0 < keep.y1)) keep = r;

  Box w = s;
  for (const Box& b : blocked_) {
    if (same(b, r)) continue;
    // A blocked box that cannot be cut away without losing keep is ignored.
    if (const auto cut = cut_away(w, b, keep)) w = *cut;
  }
  for (const Box& p : placed_) {
    const auto cut = cut_away(w, p, keep);
    // An earlier placed box that cannot be avoided makes the text fall back to its own area, and
    // the remaining placed boxes are not checked.
    if (!cut) {
      w = r;
      break;
    }
    w = *cut;
  }
  placed_.push_back(w);
  return w;
}

std::optional<Box> cut_away(const Box& w, const Box& o, const Box& keep) {
  if (lo(w.x1, o.x1) <= hi(w.x0, o.x0) || lo(w.y1, o.y1) <= hi(w.y0, o.y0)) return w;
  Box right = w, left = w, below = w, above = w;
  right.x0 = o.x1;
  left.x1 = o.x0;
  below.y0 = o.y1;
  above.y1 = o.y0;
  std::optional<Box> best;
  float best_area = 0;
  for (const Box& c : {right, left, below, above}) {
    if (!(c.x0 <= keep.x0 && c.y0 <= keep.y0 && c.x1 >= keep.x1 && c.y1 >= keep.y1)) continue;
    const float a = area_of(c);
    // best starts empty, so even a zero-area side may win, and >= lets the later side win a tie.
    if (!best || a >= best_area) {
      best = c;
      best_area = a;
    }
  }
  return best;
}

Typography typography(const Grey8& grey, const Box& box, bool in_bubble, std::string_view font,
                      std::uint16_t weight) {
  using resize::saturating_cast;
  const auto column = [](float v) { return saturating_cast<std::uint32_t>(std::floor(hi(v, 0))); };
  const std::uint32_t x0 = column(box.x0), y0 = column(box.y0);
  // Only the upper ends are clipped to the image; a box off the page ends with x0 >= x1, averages
  // nothing and stays light.
  const std::uint32_t x1 = std::min(grey.width(), column(box.x1));
  const std::uint32_t y1 = std::min(grey.height(), column(box.y1));
  bool dark = false;
  if (x0 < x1 && y0 < y1) {
    std::uint64_t sum = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        sum += grey.at(x, y);
    dark = double(sum) / (double(x1 - x0) * double(y1 - y0)) < 110.0;
  }
  constexpr scene::Rgba kWhite{255, 255, 255, 255};
  constexpr scene::Rgba kBlack{0, 0, 0, 255};
  Typography t;
  t.preferred_font = std::string(font);
  // A 41-high box gives floor(min(20.5, 90)) = 20, inside the 14 to 90 range.
  t.size = hi(std::floor(lo(0.5f * (box.y1 - box.y0), 90.0f)), 14.0f);
  t.line_height = 1.15f;
  t.font_weight = weight;
  t.auto_fit = true;
  t.color = dark ? kWhite : kBlack;
  if (dark) {
    t.stroke_color = kBlack;
  } else if (!in_bubble) {
    t.stroke_color = kWhite;
  }
  t.writing_mode = scene::WritingMode::Horizontal;
  t.alignment = scene::TextAlignment::Center;
  return t;
}

namespace detail {

std::optional<std::size_t> region_of(const LayoutText& text,
                                     std::span<const clean::Region> regions) {
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (clean::matches(text.area, regions[i].area)) return i;
  return std::nullopt;
}

bool lettered(const LetterInputs& in, const LayoutText& text, const clean::Region& region) {
  if (region.manual) return true;
  const std::optional<std::string> kind = clean::kind_of(region);
  const auto sfx = [&] {
    return layout::is_sfx(text, in.layout.bubbles,
                          kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  };
  if (!in.letter_sound_effects) return !sfx();
  // With sound effects lettered, a region also qualifies when it is a column region or its text
  // lies on plain ground.
  return in.column_regions.contains(region.index) ||
         outline::plain_background(in.page, text.area) || !sfx();
}

std::vector<Box> other_areas(std::span<const clean::Region> regions, std::uint64_t index) {
  std::vector<Box> areas;
  for (const clean::Region& r : regions)
    if (r.index != index) areas.push_back(r.area);
  return areas;
}

std::vector<scene::EntityId> unplaced(const LetterInputs& in) {
  std::vector<scene::EntityId> ids;
  for (std::size_t i = 0; i < in.regions.size(); ++i) {
    const clean::Region& region = in.regions[i];
    if (region.leave) continue;
    const bool matched =
        std::any_of(in.layout.texts.begin(), in.layout.texts.end(),
                    [&](const LayoutText& t) { return clean::matches(t.area, region.area); });
    if (matched) continue;
    // translations is parallel to regions, so position i picks this region's list; a region
    // matched by any text is not reported even when it was not lettered.
    for (const auto& t : in.translations[i])
      ids.push_back(t.id);
  }
  return ids;
}

}  // namespace detail

}  // namespace tovana::page::typeset
