/*
 * Finds comic panels on a grey page and puts panels and text boxes in reading order. `panels`
 * shrinks the page to a quarter with `quarter`, then runs `pass` twice: once taking bright pixels
 * as gutter and once dark ones. Each pass returns boxes in full-page coordinates. `panel_order`
 * groups panels into rows by their tops and orders them across each row. `panels_first` ranks each
 * text box by the panel holding it, then by its own row order. All float comparisons in the sorts
 * go through `total_order_key`, so floats compare in one fixed order.
 */
#include "page/panels.hpp"

#include "page/float_order.hpp"
#include "page/imaging.hpp"
#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tovana::page::panels {
namespace {

using resize::round_half_even;
using resize::saturating_cast;

struct Tap {
  std::uint32_t index;
  float weight;
};

// Area-average weights from n source samples to t output samples.
std::vector<std::vector<Tap>> area_weights(std::uint32_t n, std::uint32_t t) {
  const double s = double(n) / double(t);
  std::vector<std::vector<Tap>> out(t);
  for (std::uint32_t j = 0; j < t; ++j) {
    const double lo = s * j;
    const double hi = s * (j + 1);
    for (std::uint32_t k = saturating_cast<std::uint32_t>(std::floor(lo)); k < n && k < hi; ++k) {
      const double w = (std::min(hi, double(k) + 1) - std::max(lo, double(k))) / s;
      if (w > 1e-9) out[j].push_back({k, float(w)});
    }
  }
  return out;
}

Grey8 quarter(const Grey8& page) {
  // Integer division loses no pixels, because area_weights spreads the full width and height over
  // the smaller size. A 13-pixel-wide page maps 13/3 source columns into each of its 3 outputs.
  const std::uint32_t w = page.width() / 4;
  const std::uint32_t h = page.height() / 4;
  const auto cols = area_weights(page.width(), w);
  const auto rows = area_weights(page.height(), h);
  Grey8 small(w, h);
  for (std::uint32_t j = 0; j < h; ++j) {
    for (std::uint32_t i = 0; i < w; ++i) {
      float acc = 0;
      for (const Tap& r : rows[j]) {
        const std::uint8_t* line = page.row(r.index);
        for (const Tap& c : cols[i])
          acc += r.weight * c.weight * float(line[c.index]);
      }
      small.at(i, j) = std::uint8_t(std::clamp(saturating_cast<int>(std::round(acc)), 0, 255));
    }
  }
  return small;
}

template <typename Keep>
std::vector<Box> pass(const Grey8& small, Keep gutter) {
  const std::uint32_t w = small.width();
  const std::uint32_t h = small.height();
  // Gutter pixels are 255 in this mask.
  Mask mask(w, h);
  for (std::size_t i = 0; i < mask.samples().size(); ++i)
    mask.samples()[i] = gutter(small.samples()[i]) ? 255 : 0;
  const Components gutters = label_components(mask, Connectivity::kFour);
  // Collects the labels of gutter components that touch any image edge, which make up the outer
  // gutter network.
  LabelSet border(gutters.count);
  for (std::uint32_t x = 0; x < w; ++x) {
    border.insert(gutters.at(x, 0));
    border.insert(gutters.at(x, h - 1));
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    border.insert(gutters.at(0, y));
    border.insert(gutters.at(w - 1, y));
  }
  Mask inside(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t l = gutters.at(x, y);
      // Only pixels of gutter components that reach the edge become 0. Label-0 pixels (non-gutter)
      // stay 255 even at the edge, and so do gutter blobs enclosed by panels.
      inside.at(x, y) = (l != 0 && border.contains(l)) ? 0 : 255;
    }
  // The mask goes through `open` with 2 before labelling; each remaining component is a panel
  // candidate.
  const Components parts = label_components(open(inside, 2), Connectivity::kFour);

  struct Extent {
    std::uint32_t x0 = std::numeric_limits<std::uint32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
    std::uint64_t count = 0;
  };
  std::vector<Extent> extents(std::size_t{parts.count} + 1);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t l = parts.at(x, y);
      if (l == 0) continue;
      Extent& e = extents[l];
      e.x0 = std::min(e.x0, x);
      e.y0 = std::min(e.y0, y);
      e.x1 = std::max(e.x1, x);
      e.y1 = std::max(e.y1, y);
      ++e.count;
    }
  // A candidate must exceed 1.5% of the quarter-size pixels; on a 100×150 quarter image that means
  // more than 225 pixels. A kept box is scaled back by 4 with exclusive right and bottom edges, so
  // x0 = 3 and x1 = 10 become 12 and 44.
  const float min_count = 0.015f * float(std::uint64_t{w} * h);
  std::vector<Box> out;
  for (std::uint32_t l = 1; l <= parts.count; ++l) {
    const Extent& e = extents[l];
    if (float(e.count) > min_count)
      out.push_back(
          {4.0f * float(e.x0), 4.0f * float(e.y0), 4.0f * float(e.x1 + 1), 4.0f * float(e.y1 + 1)});
  }
  return out;
}

bool float_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace

std::vector<Box> panels(const Grey8& page) {
  // Sides of 11 or less would give a quarter image under 3 pixels; such pages get no panels.
  if (page.width() <= 11 || page.height() <= 11) return {};
  const Grey8 small = quarter(page);
  std::vector<Box> white = pass(small, [](std::uint8_t v) { return v > 200; });
  std::vector<Box> ink = pass(small, [](std::uint8_t v) { return v < 50; });
  // Ink gutters win only with strictly more boxes, so a tie keeps the white result.
  return ink.size() > white.size() ? ink : white;
}

std::vector<std::size_t> panel_order(std::span<const Box> panels, bool right_to_left) {
  std::vector<std::size_t> order(panels.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort by top keeps input order among equal tops, and the row walk below follows this
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return float_less(panels[a].y0, panels[b].y0);
  });
  std::vector<std::int64_t> row(panels.size(), 0);
  float bottom = -1.0f;
  std::int64_t counter = -1;
  for (std::size_t i : order) {
    const Box& p = panels[i];
    // A panel opens a new row when its top is no more than a quarter of its own height above the
    // lowest bottom of the current row. Otherwise it joins that row and may lower the bottom. With
    // a bottom of 500 and a height of 200, a top of 450 or more opens a row, while a top of 420
    // joins.
    if (p.y0 >= bottom - 0.25f * (p.y1 - p.y0)) {
      ++counter;
      bottom = p.y1;
    } else {
      bottom = std::max(bottom, p.y1);
    }
    // The clamp keeps row 0 when the first panel fails the test, as a top far above the page edge
    // can.
    row[i] = std::max<std::int64_t>(counter, 0);
  }
  // Bands are 40-pixel columns of the left edge, rounded half to even. For right-to-left reading
  // they use the negated right edge, so the rightmost panel comes first. For example, x0 = 55 and
  // x0 = 61 fall in bands 1 and 2 (1.375 and 1.525).
  const auto band = [&](std::size_t i) {
    return right_to_left ? -round_half_even(panels[i].x1 / 40.0f)
                         : round_half_even(panels[i].x0 / 40.0f);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (row[a] != row[b]) return row[a] < row[b];
    const float ba = band(a), bb = band(b);
    if (total_order_key(ba) != total_order_key(bb)) return float_less(ba, bb);
    // Within the same row and band, the higher panel comes first.
    return float_less(panels[a].y0, panels[b].y0);
  });
  return order;
}

std::vector<std::size_t> panels_first(std::span<const Box> texts, std::span<const Box> panels,
                                      bool right_to_left) {
  const std::size_t n = texts.size();
  if (n == 0) return {};
  // rank[p] becomes panel p's place in panel_order.
  std::vector<std::size_t> rank(panels.size());
  {
    const auto order = panel_order(panels, right_to_left);
    for (std::size_t r = 0; r < order.size(); ++r)
      rank[order[r]] = r;
  }

  std::vector<float> heights;
  for (const Box& t : texts)
    heights.push_back(t.y1 - t.y0);
  std::stable_sort(heights.begin(), heights.end(), float_less);
  const float median = n % 2 ? heights[n / 2] : (heights[n / 2 - 1] + heights[n / 2]) / 2;
  // Rows are half the median text height, and at least 1 pixel. Heights 10, 20, 30 and 40 give a
  // median of 25 and rows 12.5 high, so tops 30 and 40 land in rows 2 and 3 (2.4 and 3.2).
  const float band = std::max(median / 2, 1.0f);

  std::vector<std::size_t> preliminary(n);
  std::iota(preliminary.begin(), preliminary.end(), 0);
  const auto row = [&](std::size_t i) {
    return saturating_cast<std::int64_t>(round_half_even(texts[i].y0 / band));
  };
  std::stable_sort(preliminary.begin(), preliminary.end(), [&](std::size_t a, std::size_t b) {
    const auto ra = row(a), rb = row(b);
    if (ra != rb) return ra < rb;
    // For right-to-left reading, right edges compare in reverse, so the rightmost box of a row
    // comes first.
    if (right_to_left) return float_less(texts[b].x1, texts[a].x1);
    return float_less(texts[a].x0, texts[b].x0);
  });
  std::vector<std::size_t> position(n);
  for (std::size_t p = 0; p < n; ++p)
    position[preliminary[p]] = p;

  // The default rank equals the panel count. With no panels, every text ties and the final order
  // is the preliminary one.
  std::vector<std::size_t> text_rank(n, panels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (panels.empty()) break;
    const float cx = (texts[i].x0 + texts[i].x1) / 2;
    const float cy = (texts[i].y0 + texts[i].y1) / 2;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (std::size_t p = 0; p < panels.size(); ++p) {
      const Box& q = panels[p];
      // Containment is half-open. A centre inside several overlapping panels takes the earliest of
      // them in reading order.
      if (q.x0 <= cx && cx < q.x1 && q.y0 <= cy && cy < q.y1) best = std::min(best, rank[p]);
    }
    if (best == std::numeric_limits<std::size_t>::max()) {
      std::size_t nearest = 0;
      float distance = std::numeric_limits<float>::infinity();
      for (std::size_t p = 0; p < panels.size(); ++p) {
        const Box& q = panels[p];
        // The fallback is the panel whose centre is nearest by city-block distance; the strict <
        // keeps the lower index on a tie.
        const float d = std::fabs((q.x0 + q.x1) / 2 - cx) + std::fabs((q.y0 + q.y1) / 2 - cy);
        if (d < distance) {
          distance = d;
          nearest = p;
        }
      }
      best = rank[nearest];
    }
    text_rank[i] = best;
  }

  std::vector<std::size_t> order = preliminary;
  // Texts are ordered by panel rank first and preliminary position second, so texts within one
  // panel keep their row order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (text_rank[a] != text_rank[b]) return text_rank[a] < text_rank[b];
    return position[a] < position[b];
  });
  return order;
}

}  // namespace tovana::page::panels
