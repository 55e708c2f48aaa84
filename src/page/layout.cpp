/*
 * Plans a page's lettering from the detected boxes, the bubble, sound-effect and glyph polygons,
 * and the grey page. plan runs a fixed sequence of steps: filter the bubbles and note their
 * ground, add glyph boxes, trim overlaps, split at bubbles, drop duplicates, optionally find
 * missed texts, sort into reading order, tie each box to a bubble, merge texts that share a
 * bubble, and merge vertical-writing columns. The sorts are stable and keyed on the IEEE total
 * order of floats, so ties and NaNs give the same order on every run.
 */
#include "page/layout.hpp"

#include "page/float_order.hpp"
#include "page/imaging.hpp"
#include "resize/convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tovana::page::layout {
namespace {

using resize::saturating_cast;

struct Ink {
  bool dark_ground;
  // On a dark ground, ink is anything brighter than 95; on a light ground, anything darker than
  // 160.
  bool operator()(std::uint8_t g) const { return dark_ground ? g > 95 : g < 160; }
};

// The pixels of a region as they are counted: how many, how many of them are ink, and the ink's
// bounds (inclusive; they mean something only once some ink was counted).
struct InkTally {
  Ink ink;
  std::uint64_t interior = 0;
  std::uint64_t inked = 0;
  // minx and miny start at the largest value and maxx and maxy at 0, so the bounds are meaningful
  // only once inked is non-zero.
  std::int64_t minx = std::numeric_limits<std::int64_t>::max(), miny = minx, maxx = 0, maxy = 0;

  void add(std::int64_t x, std::int64_t y, std::uint8_t grey) {
    ++interior;
    if (!ink(grey)) return;
    ++inked;
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
};

void sort_by_area(std::vector<Box>& boxes) {
  // Equal areas keep their input order, and NaN areas sort to a fixed place instead of breaking
  // the comparison.
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return total_order_key(a.area()) < total_order_key(b.area());
  });
}

// Glyph clusters the detector missed become boxes; clusters mostly covered already do not.
void add_glyph_boxes(std::vector<Box>& work, std::span<const Polygon> glyphs, float page_area) {
  for (const Polygon& g : glyphs) {
    const Box b = g.bounds();
    const float a = b.area();
    // Only clusters between 0.05% and 5% of the page area are considered; the negated test also
    // rejects a NaN area.
    if (!(0.0005f * page_area <= a && a <= 0.05f * page_area)) continue;
    float covered = 0;
    // Overlaps are summed over all boxes, including glyph boxes added earlier in this loop, so a
    // cluster is added only when less than 30% of its area is covered in total.
    for (const Box& k : work)
      covered += overlap(b, k);
    if (covered < 0.3f * a) work.push_back(b);
  }
}

// A box that mostly covers a smaller kept box is cut to the larger side of it.
std::vector<Box> trim_overlaps(std::vector<Box> work) {
  // Boxes go smallest first, so each one is trimmed against the smaller boxes already kept.
  sort_by_area(work);
  std::vector<Box> kept;
  for (const Box& r : work) {
    float left = r.x0;
    float right = r.x1;
    for (const Box& k : kept) {
      // The test uses the strip as narrowed so far; when that strip covers more than 70% of k, it
      // keeps the wider of its two parts, the one left of k or the one right of k.
      if (overlap({left, r.y0, right, r.y1}, k) > 0.7f * k.area()) {
        if (k.x0 - left > right - k.x1)
          right = k.x0;
        else
          left = k.x1;
      }
    }
    // Strips that are too narrow are dropped: a box 100 pixels high must stay wider than 10
    // pixels.
    if (right - left > 0.02f * (r.y1 - r.y0) + 8) kept.push_back({left, r.y0, right, r.y1});
  }
  return kept;
}

struct Candidate {
  Box ink_box;
  float share;
  bool dark;
};

// A box straddling bubbles becomes the ink inside each of them.
void split_at_bubbles(const Box& r, std::span<const Polygon> bubbles, const std::vector<bool>& dark,
                      const Grey8& grey, std::vector<Box>& out) {
  const float W = float(grey.width());
  const float H = float(grey.height());
  const std::uint32_t px0 = saturating_cast<std::uint32_t>(std::floor(std::max(r.x0, 0.0f)));
  const std::uint32_t py0 = saturating_cast<std::uint32_t>(std::floor(std::max(r.y0, 0.0f)));
  const std::uint32_t px1 = saturating_cast<std::uint32_t>(std::floor(std::min(r.x1, W)));
  const std::uint32_t py1 = saturating_cast<std::uint32_t>(std::floor(std::min(r.y1, H)));
  // A box that has no pixels on the page after clipping is dropped.
  if (px0 >= px1 || py0 >= py1) return;
  if (bubbles.empty()) {
    out.push_back(r);
    return;
  }
  const std::uint32_t bw = px1 - px0;
  const std::uint32_t bh = py1 - py0;
  const float pixel_area = float(bw) * float(bh);
  std::vector<Candidate> candidates;
  // The 4-pixel border holds the bubble's outline just outside the box, so erosion by 3 removes
  // box pixels near a bubble edge; where a bubble runs past the canvas, its edge pixels are not
  // eroded.
  Mask canvas(bw + 8, bh + 8);
  for (std::size_t i = 0; i < bubbles.size(); ++i) {
    const Box bounds = bubbles[i].bounds();
    if (!(overlap(bounds, r) > 0)) continue;
    std::fill(canvas.samples().begin(), canvas.samples().end(), std::uint8_t{0});
    // Bubble i is drawn with the canvas origin at page pixel (px0 - 4, py0 - 4), which matches the
    // border.
    bubbles[i].fill_at(canvas, std::int64_t{px0} - 4, std::int64_t{py0} - 4);
    const Mask inside = erode(canvas, 3);
    InkTally t{Ink{dark[i]}};
    for (std::uint32_t y = py0; y < py1; ++y) {
      const std::uint8_t* m = inside.row(y - py0 + 4) + 4;
      const std::uint8_t* g = grey.row(y);
      for (std::uint32_t x = px0; x < px1; ++x)
        if (m[x - px0]) t.add(x, y, g[x]);
    }
    // A bubble counts only if its eroded inside covers at least 5% of the clipped box and more
    // than 2% of that inside is ink.
    if (!(float(t.interior) >= 0.05f * float(bw) * float(bh) &&
          float(t.inked) > 0.02f * float(t.interior)))
      continue;
    // The ink bounds are widened by 10 pixels but stay within the clipped box.
    const auto lo = [](std::int64_t v, std::uint32_t limit) {
      return float(std::max<std::int64_t>(v - 10, limit));
    };
    const auto hi = [](std::int64_t v, std::uint32_t limit) {
      return float(std::min<std::int64_t>(v + 10, limit));
    };
    // share is the overlap of the bubble's bounds with the box, divided by the box's clipped pixel
    // area.
    candidates.push_back({{lo(t.minx, px0), lo(t.miny, py0), hi(t.maxx, px1), hi(t.maxy, py1)},
                          overlap(bounds, r) / pixel_area,
                          dark[i]});
  }
  if (candidates.empty()) {
    out.push_back(r);
  } else if (candidates.size() == 1) {
    const Candidate& c = candidates[0];
    // A single bubble replaces the box by its ink box only when its bounds cover less than 80% of
    // the box, and not when the bubble is dark and ground_in holds for the box; with two or more
    // bubbles, every ink box replaces the box.
    if (c.share < 0.8f && !(c.dark && ground_in(r, grey)))
      out.push_back(c.ink_box);
    else
      out.push_back(r);
  } else {
    for (const Candidate& c : candidates)
      out.push_back(c.ink_box);
  }
}

std::vector<Box> remove_duplicates(std::vector<Box> boxes) {
  // Boxes go smallest first, so of two duplicates the smaller box is kept.
  sort_by_area(boxes);
  std::vector<Box> accepted;
  for (const Box& b : boxes) {
    const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const Box& k) {
      // A box is a duplicate when it overlaps an accepted box by more than half the smaller of the
      // two areas.
      return overlap(b, k) > 0.5f * std::min(b.area(), k.area());
    });
    if (!duplicate) accepted.push_back(b);
  }
  return accepted;
}

// Bubbles that hold some ink but no box: lettering the detector missed.
void find_missed_texts(std::vector<Box>& boxes, std::span<const Polygon> bubbles,
                       const std::vector<bool>& dark, const Grey8& grey, float page_area) {
  const std::int64_t W = grey.width();
  const std::int64_t H = grey.height();
  for (std::size_t i = 0; i < bubbles.size(); ++i) {
    const Polygon& bubble = bubbles[i];
    // Boxes pushed for earlier bubbles in this loop count too, so a bubble that holds the centre
    // of such a box is skipped.
    const bool holds_box = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
      return bubble.contains(b.centre_x(), b.centre_y());
    });
    if (holds_box) continue;
    const Eroded e = eroded(bubble, grey.width(), grey.height(), 7);
    InkTally t{Ink{dark[i]}};
    for (std::uint32_t row = 0; row < e.mask.height(); ++row) {
      const std::int64_t y = e.origin_y + row;
      // Rows and columns of the eroded mask that lie off the page are skipped.
      if (y < 0 || y >= H) continue;
      const std::uint8_t* m = e.mask.row(row);
      const std::uint8_t* g = grey.row(std::uint32_t(y));
      for (std::uint32_t col = 0; col < e.mask.width(); ++col) {
        const std::int64_t x = e.origin_x + col;
        if (x >= 0 && x < W && m[col]) t.add(x, y, g[x]);
      }
    }
    const float in = float(t.interior);
    // A bubble gets a box when its inside is at least 0.1% of the page and its ink is more than 1%
    // but less than 35% of that inside; the box is the ink bounds widened by 10 and clipped to the
    // page.
    if (in >= 0.001f * page_area && float(t.inked) > 0.01f * in && float(t.inked) < 0.35f * in) {
      boxes.push_back({float(std::max<std::int64_t>(t.minx - 10, 0)),
                       float(std::max<std::int64_t>(t.miny - 10, 0)),
                       float(std::min<std::int64_t>(t.maxx + 10, W)),
                       float(std::min<std::int64_t>(t.maxy + 10, H))});
    }
  }
}

void reading_order(std::vector<Box>& boxes, bool right_to_left) {
  if (boxes.empty()) return;
  const float band = row_band(boxes);
  const auto row = [&](const Box& b) {
    // The row is y0 divided by the band, rounded half to even: with a band of 20, y0 = 30 gives
    // 1.5, which rounds to 2, and y0 = 50 gives 2.5, which also rounds to 2, so both boxes share a
    // row.
    return saturating_cast<std::int64_t>(resize::round_half_even(b.y0 / band));
  };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const Box& a, const Box& b) {
    const auto ra = row(a), rb = row(b);
    if (ra != rb) return ra < rb;
    // Right-to-left rows run by descending right edge and other rows by ascending left edge; the
    // stable sort keeps input order for ties.
    if (right_to_left) return total_order_key(a.x1) > total_order_key(b.x1);
    return total_order_key(a.x0) < total_order_key(b.x0);
  });
}

// Whether the grey values inside a large bubble are nearly all one shade: a plain balloon rather
// than a panel or a screened area.
bool plain_inside(const Polygon& p, const PixelRect& rect, const Grey8& grey) {
  const Mask m = bubble_inside(p, rect);
  // There are eight buckets of 32 grey levels each; the inside is plain when one bucket holds at
  // least 80% of its pixels, and an empty inside is not plain.
  std::array<std::uint64_t, 8> buckets{};
  std::uint64_t n = 0;
  for (std::uint32_t y = 0; y < m.height(); ++y)
    for (std::uint32_t x = 0; x < m.width(); ++x)
      if (m.at(x, y)) {
        ++buckets[grey.at(rect.x0 + x, rect.y0 + y) >> 5];
        ++n;
      }
  if (n == 0) return false;
  return float(*std::max_element(buckets.begin(), buckets.end())) >= 0.8f * float(n);
}

}  // namespace

float row_band(std::span<const Box> boxes) {
  TOVANA_ASSERT(!boxes.empty());
  std::vector<float> heights;
  heights.reserve(boxes.size());
  for (const Box& b : boxes)
    heights.push_back(b.y1 - b.y0);
  std::stable_sort(heights.begin(), heights.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = heights.size();
  // Even counts average the two middle heights: heights 10, 20, 30 and 40 give 25 and a band of
  // 12.5.
  const float median = n % 2 ? heights[n / 2] : (heights[n / 2 - 1] + heights[n / 2]) / 2;
  // The floor of 1 keeps reading_order from dividing by zero or by a tiny band.
  return std::max(median * 0.5f, 1.0f);
}

PageLayout plan(std::span<const Box> boxes, std::span<const Polygon> bubbles,
                std::span<const Polygon> sfx, std::span<const Polygon> glyphs, const Grey8& grey,
                bool right_to_left, bool find_missed) {
  const float page_area = float(grey.width()) * float(grey.height());
  PageLayout layout;

  // 1. Bubbles of a size that can hold lettering.
  std::vector<bool> dark;
  for (const Polygon& p : bubbles) {
    // Polygons with fewer than 3 points, or covering 12% of the page or more, are left out; dark
    // holds each kept bubble's ground flag at the same index as layout.bubbles.
    if (p.points.size() > 2 && p.area() < 0.12f * page_area) {
      layout.bubbles.push_back(p);
      dark.push_back(ground(p, grey));
    }
  }

  // 2-5. Boxes: glyph clusters added, overlaps trimmed, split at bubbles, duplicates removed.
  std::vector<Box> work(boxes.begin(), boxes.end());
  add_glyph_boxes(work, glyphs, page_area);
  std::vector<Box> split;
  // trim_overlaps takes work by value, so the move hands over the vector without a copy.
  for (const Box& r : trim_overlaps(std::move(work)))
    split_at_bubbles(r, layout.bubbles, dark, grey, split);
  std::vector<Box> found = remove_duplicates(std::move(split));

  // 6-7.
  if (find_missed) find_missed_texts(found, layout.bubbles, dark, grey, page_area);
  reading_order(found, right_to_left);

  // 8. Each box tied to the smallest bubble that holds it.
  std::vector<std::pair<std::size_t, std::size_t>> adopted;  // (argument index, layout index)
  // plain caches plain_inside for each argument bubble, so each large bubble is measured at most
  // once.
  std::vector<std::optional<bool>> plain(bubbles.size());
  std::vector<LayoutText> texts;
  texts.reserve(found.size());
  for (const Box& b : found) {
    LayoutText t;
    t.area = b;
    const float area = b.area();
    std::optional<std::size_t> best;
    float best_area = 0;
    for (std::size_t i = 0; i < layout.bubbles.size(); ++i) {
      const Polygon& p = layout.bubbles[i];
      const float pa = p.area();
      // A bubble holds a box when it has at least half the box's area and its bounds cover at
      // least 80% of the box; the smallest such bubble wins, and among equal areas the earliest.
      if (pa <= 0.12f * page_area && pa >= 0.5f * area && overlap(p.bounds(), b) >= 0.8f * area &&
          (!best || pa < best_area)) {
        best = i;
        best_area = pa;
      }
    }
    if (!best) {
      std::optional<std::size_t> large;
      float large_area = 0;
      // For boxes that no small bubble holds, the fallback looks at large argument bubbles, from
      // 12% of the page up to four times the box's area, whose inside is nearly one shade.
      for (std::size_t i = 0; i < bubbles.size(); ++i) {
        const Polygon& p = bubbles[i];
        if (p.points.size() < 3) continue;
        const float pa = p.area();
        if (!(0.12f * page_area <= pa && pa <= 4 * area && pa >= 0.5f * area &&
              overlap(p.bounds(), b) >= 0.8f * area))
          continue;
        const PixelRect rect = p.pixel_bounds(grey.width(), grey.height());
        if (rect.empty()) continue;
        if (!plain[i]) plain[i] = plain_inside(p, rect, grey);
        if (!*plain[i]) continue;
        if (!large || pa < large_area) {
          large = i;
          large_area = pa;
        }
      }
      if (large) {
        // A large bubble is appended to layout.bubbles only once; adopted maps its argument index
        // to its layout index, so later boxes share the same entry.
        const auto known = std::find_if(adopted.begin(), adopted.end(),
                                        [&](const auto& a) { return a.first == *large; });
        if (known != adopted.end()) {
          best = known->second;
        } else {
          layout.bubbles.push_back(bubbles[*large]);
          adopted.emplace_back(*large, layout.bubbles.size() - 1);
          best = layout.bubbles.size() - 1;
        }
      }
    }
    if (best) t.bubble = *best;
    // A text is a sound effect when its box centre lies inside any non-empty sfx polygon.
    t.sfx = std::any_of(sfx.begin(), sfx.end(), [&](const Polygon& p) {
      return !p.points.empty() && p.contains(b.centre_x(), b.centre_y());
    });
    texts.push_back(t);
  }

  // 9. One text per bubble.
  std::vector<LayoutText> kept;
  for (const LayoutText& t : texts) {
    if (t.bubble) {
      // In reading order, a later text in the same bubble is merged into the first one, which
      // keeps its own sfx flag while its area grows to cover both.
      const auto earlier = std::find_if(kept.begin(), kept.end(),
                                        [&](const LayoutText& k) { return k.bubble == t.bubble; });
      if (earlier != kept.end()) {
        earlier->area = united(earlier->area, t.area);
        continue;
      }
    }
    kept.push_back(t);
  }

  // 10. Free texts standing side by side like columns of vertical writing become one.
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!kept[i].bubble && !kept[i].sfx) free.push_back(i);
  // Free texts are taken by descending right edge, right to left, the order of vertical columns.
  std::stable_sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(kept[a].area.x1) > total_order_key(kept[b].area.x1);
  });
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i : free) {
    const Box& t = kept[i].area;
    const float w = t.x1 - t.x0;
    bool joined = false;
    for (auto& group : groups) {
      // Each text is compared with the last member of each group, whose right edge is at least as
      // far right as its own.
      const Box& l = kept[group.back()].area;
      const float shared = std::min(t.y1, l.y1) - std::max(t.y0, l.y0);
      const float gap = l.x0 - t.x1;
      // Joining needs a vertical overlap of more than half the smaller height and a gap to the
      // neighbour between -0.2 and 1.2 times the text's width: a text 20 pixels wide joins when
      // the gap is between -4 and 24.
      if (shared > 0.5f * std::min(t.y1 - t.y0, l.y1 - l.y0) && -0.2f * w < gap && gap < 1.2f * w) {
        group.push_back(i);
        joined = true;
        break;
      }
    }
    if (!joined) groups.push_back({i});
  }
  std::vector<bool> removed(kept.size(), false);
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    // The group becomes its first, rightmost member, widened to the union of all members; the
    // other members are dropped, and the remaining texts keep their order.
    Box all = kept[group[0]].area;
    for (std::size_t k = 1; k < group.size(); ++k) {
      all = united(all, kept[group[k]].area);
      removed[group[k]] = true;
    }
    kept[group[0]].area = all;
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!removed[i]) layout.texts.push_back(kept[i]);
  return layout;
}

}  // namespace tovana::page::layout
