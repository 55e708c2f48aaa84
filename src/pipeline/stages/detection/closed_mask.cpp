/*
 * Builds the page's text mask from layout detections. closed_mask_for keeps the well-formed
 * detections of one kind and groups those whose boxes lie close, using a union-find. It stamps
 * each group onto a canvas of its own, closes it with Euclidean dilation and erosion, and ORs the
 * result into the page mask. dilate_round and erode_round both rest on capped_distances, an exact
 * squared distance transform cut off just beyond the radius.
 */
#include "pipeline/stages/detection/closed_mask.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace tovana::pipeline::stages::detection {
namespace {

// A detection is used only when both sides are non-zero and the mask holds exactly width x height
// bytes. The product is computed in 64 bits and must fit in 32.
bool well_formed(const LayoutDetection& d) {
  const std::uint64_t area = std::uint64_t{d.bounds.width} * d.bounds.height;
  return d.bounds.width != 0 && d.bounds.height != 0 &&
         area <= std::numeric_limits<std::uint32_t>::max() && area == d.mask.size();
}

// Half-open pixel intervals of a box on both axes.
struct Span2 {
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Sums are taken in 64 bits so x + width cannot wrap. A box that starts off the page clips to an
// empty span at the edge.
Span2 clipped(const MaskBounds& b, std::uint32_t width, std::uint32_t height) {
  Span2 s;
  s.x0 = std::min<std::uint64_t>(b.x, width);
  s.y0 = std::min<std::uint64_t>(b.y, height);
  s.x1 = std::min<std::uint64_t>(std::uint64_t{b.x} + b.width, width);
  s.y1 = std::min<std::uint64_t>(std::uint64_t{b.y} + b.height, height);
  return s;
}

// The low ends stop at 0 and the high ends at the page size, so growing never leaves the page.
Span2 grown(const Span2& s, std::uint64_t by, std::uint32_t width, std::uint32_t height) {
  Span2 g;
  g.x0 = s.x0 > by ? s.x0 - by : 0;
  g.y0 = s.y0 > by ? s.y0 - by : 0;
  g.x1 = std::min<std::uint64_t>(s.x1 + by, width);
  g.y1 = std::min<std::uint64_t>(s.y1 + by, height);
  return g;
}

// The comparisons are <=, so boxes that only touch, with a gap of zero, still meet.
bool meet(const Span2& a, const Span2& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Root lookup with path halving: each step points a node at its grandparent, which keeps later
// lookups short.
std::size_t find(std::vector<std::size_t>& up, std::size_t i) {
  while (up[i] != i) {
    up[i] = up[up[i]];
    i = up[i];
  }
  return i;
}

// Squared distance from every pixel to the nearest seed pixel (mask != 0 equal to `seed_set`),
// capped at (radius + 1)^2: beyond the radius only "too far" matters. Columns first by two
// sweeps, then rows by the lower envelope of parabolas.
std::vector<std::uint64_t> capped_distances(const page::Mask& mask, bool seed_set,
                                            std::uint32_t radius) {
  const std::uint32_t w = mask.width();
  const std::uint32_t h = mask.height();
  const std::uint64_t far = std::uint64_t{radius} + 1;
  const std::uint64_t cap = far * far;
  std::vector<std::uint64_t> out(std::size_t{w} * h, cap);
  std::vector<std::uint64_t> run(h);
  for (std::uint32_t x = 0; x < w; ++x) {
    // Downward sweep: d counts the rows since the last seed in this column, saturating at far so
    // that it stays bounded.
    std::uint64_t d = far;
    for (std::uint32_t y = 0; y < h; ++y) {
      d = ((mask.at(x, y) != 0) == seed_set) ? 0 : std::min(d + 1, far);
      run[y] = d;
    }
    d = far;
    // Upward sweep. The smaller of the two sweeps is the vertical distance to the nearest seed in
    // the column, which is squared and capped. For example, with seeds at rows 2 and 9, row 5 gets
    // min(3, 4) = 3 and stores 9.
    for (std::uint32_t y = h; y-- > 0;) {
      d = ((mask.at(x, y) != 0) == seed_set) ? 0 : std::min(d + 1, far);
      const std::uint64_t best = std::min(run[y], d);
      out[std::size_t{y} * w + x] = std::min(best * best, cap);
    }
  }
  std::vector<std::uint64_t> f(w);
  std::vector<std::uint32_t> v(w);
  std::vector<double> z(std::size_t{w} + 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint64_t* row = out.data() + std::size_t{y} * w;
    std::copy(row, row + w, f.begin());
    // The position at which the parabola of column q starts to lie below the parabola of column p.
    auto cross = [&](std::uint32_t q, std::uint32_t p) {
      const double a = static_cast<double>(f[q]) + static_cast<double>(q) * q;
      const double b = static_cast<double>(f[p]) + static_cast<double>(p) * p;
      return (a - b) / (2.0 * q - 2.0 * p);
    };
    std::size_t k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    // Builds the lower envelope. v holds the columns whose parabolas lie on it and z the
    // boundaries between them. A new parabola that crosses at or before the last boundary removes
    // the last one.
    for (std::uint32_t q = 1; q < w; ++q) {
      double s = cross(q, v[k]);
      while (s <= z[k]) {
        --k;
        s = cross(q, v[k]);
      }
      ++k;
      v[k] = q;
      z[k] = s;
      z[k + 1] = std::numeric_limits<double>::infinity();
    }
    k = 0;
    // Reads off each column's distance from the parabola whose interval holds that column.
    for (std::uint32_t q = 0; q < w; ++q) {
      while (z[k + 1] < q)
        ++k;
      const std::uint64_t dx = q > v[k] ? q - v[k] : v[k] - q;
      row[q] = std::min(dx * dx + f[v[k]], cap);
    }
  }
  return out;
}

}  // namespace

// For example, 1000 pixels gives round(5.86) = 6 and 100 pixels gives round(0.59) = 1. A side of
// about 43,500 pixels or more hits the limit of 255.
std::uint32_t closing_radius(std::uint32_t width, std::uint32_t height) {
  const float longer = static_cast<float>(std::max(width, height));
  const float r = std::round(longer / 1024.0F * 6.0F);
  return static_cast<std::uint32_t>(std::clamp(r, 1.0F, 255.0F));
}

page::Mask dilate_round(const page::Mask& mask, std::uint32_t radius) {
  page::Mask out(mask.width(), mask.height());
  if (mask.empty()) return out;
  const std::vector<std::uint64_t> d = capped_distances(mask, true, radius);
  const std::uint64_t limit = std::uint64_t{radius} * radius;
  // Distances are squared, so comparing with r² avoids square roots; a pixel exactly r away is
  // set.
  for (std::size_t i = 0; i < d.size(); ++i)
    out.samples()[i] = d[i] <= limit ? 255 : 0;
  return out;
}

page::Mask erode_round(const page::Mask& mask, std::uint32_t radius) {
  page::Mask out(mask.width(), mask.height());
  if (mask.empty()) return out;
  const std::vector<std::uint64_t> d = capped_distances(mask, false, radius);
  const std::uint64_t limit = std::uint64_t{radius} * radius;
  // Here the unset pixels are the seeds: a set pixel survives only when the nearest unset pixel
  // lies more than r away.
  for (std::size_t i = 0; i < d.size(); ++i)
    out.samples()[i] = mask.samples()[i] != 0 && d[i] > limit ? 255 : 0;
  return out;
}

void stamp_mask(page::Mask& canvas, const LayoutDetection& detection, std::uint32_t offset_x,
                std::uint32_t offset_y) {
  if (!well_formed(detection)) return;
  const MaskBounds& b = detection.bounds;
  for (std::uint32_t k = 0; k < b.height; ++k) {
    // Positions are signed, so a detection lying left of or above the canvas gives negative
    // coordinates that are skipped rather than wrapped.
    const std::int64_t y = std::int64_t{b.y} + k - offset_y;
    if (y < 0 || y >= canvas.height()) continue;
    const std::uint8_t* src = detection.mask.data() + std::size_t{k} * b.width;
    std::uint8_t* dst = canvas.row(static_cast<std::uint32_t>(y));
    for (std::uint32_t c = 0; c < b.width; ++c) {
      const std::int64_t x = std::int64_t{b.x} + c - offset_x;
      if (src[c] != 0 && x >= 0 && x < canvas.width()) dst[x] = 255;
    }
  }
}

page::Mask closed_mask_for(const std::vector<LayoutDetection>& detections, std::string_view kind,
                           std::uint32_t width, std::uint32_t height, std::uint32_t radius) {
  page::Mask page_mask(width, height);
  std::vector<const LayoutDetection*> picked;
  for (const LayoutDetection& d : detections)
    if (d.kind == kind && well_formed(d)) picked.push_back(&d);
  // With no detection of this kind, or a page with no pixels, the result is the blank mask.
  if (picked.empty() || page_mask.empty()) return page_mask;

  const std::uint64_t r = radius;
  std::vector<Span2> boxes;
  std::vector<Span2> reach;
  for (const LayoutDetection* d : picked) {
    boxes.push_back(clipped(d->bounds, width, height));
    // Growing each box by 2r means two boxes meet when their gap is at most 4r on both axes, which
    // is what two dilations of r from each side can bridge.
    reach.push_back(grown(boxes.back(), 2 * r, width, height));
  }
  std::vector<std::size_t> up(picked.size());
  std::iota(up.begin(), up.end(), std::size_t{0});
  // Every pair is compared, so the cost grows with the square of the number of detections.
  for (std::size_t i = 0; i < picked.size(); ++i)
    for (std::size_t j = i + 1; j < picked.size(); ++j)
      if (meet(reach[i], reach[j])) up[find(up, j)] = find(up, i);

  // Groups in the order of their first member.
  std::vector<std::vector<std::size_t>> groups;
  // picked.size() marks a root that has no group yet.
  std::vector<std::size_t> group_of(picked.size(), picked.size());
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const std::size_t root = find(up, i);
    if (group_of[root] == picked.size()) {
      group_of[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of[root]].push_back(i);
  }

  for (const std::vector<std::size_t>& members : groups) {
    Span2 all = boxes[members.front()];
    for (std::size_t m : members) {
      all.x0 = std::min(all.x0, boxes[m].x0);
      all.y0 = std::min(all.y0, boxes[m].y0);
      all.x1 = std::max(all.x1, boxes[m].x1);
      all.y1 = std::max(all.y1, boxes[m].y1);
    }
    // The 3r margin holds the 2r that the two dilations add around the boxes. The extra r keeps
    // the erosion from reaching the canvas edge, which it treats as set. At the page edge the
    // margin is clipped.
    const Span2 area = grown(all, 3 * r, width, height);
    // A group whose boxes all lie off the page clips to nothing.
    if (area.x1 <= area.x0 || area.y1 <= area.y0) continue;
    const auto ox = static_cast<std::uint32_t>(area.x0);
    const auto oy = static_cast<std::uint32_t>(area.y0);
    page::Mask canvas(static_cast<std::uint32_t>(area.x1 - area.x0),
                      static_cast<std::uint32_t>(area.y1 - area.y0));
    for (std::size_t m : members)
      stamp_mask(canvas, *picked[m], ox, oy);
    const page::Mask closed =
        erode_round(dilate_round(dilate_round(canvas, radius), radius), radius);
    for (std::uint32_t y = 0; y < closed.height(); ++y) {
      const std::uint8_t* src = closed.row(y);
      // Results are ORed in, so groups whose canvases overlap never clear each other's pixels.
      std::uint8_t* dst = page_mask.row(oy + y) + ox;
      for (std::uint32_t x = 0; x < closed.width(); ++x)
        if (src[x] != 0) dst[x] = 255;
    }
  }
  return page_mask;
}

}  // namespace tovana::pipeline::stages::detection
