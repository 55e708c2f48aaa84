/*
 * Judges and repaints speech bubbles on a page. ground and ground_in sort grey levels into eight
 * buckets of 32 and call a region dark when its busiest dark bucket outnumbers its busiest light
 * one. bubble_inside and eroded rasterise a polygon and shrink it by erosion. fill_bubble finds
 * the bubble's paper colour, labels its ink, and repaints the inside while keeping ink that
 * reaches outside the bubble, unless that ink touches the text rect inside the grown rect. is_sfx
 * decides whether a text counts as a sound effect.
 */
#include "page/bubble.hpp"

#include "page/imaging.hpp"
#include "resize/convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tovana::page::layout {

using resize::saturating_cast;

bool dark_buckets(std::span<const std::uint64_t, 8> buckets) {
  const auto dark = *std::max_element(buckets.begin(), buckets.begin() + 4);
  const auto light = *std::max_element(buckets.begin() + 4, buckets.end());
  // Buckets 0..3 hold grey 0..127 and buckets 4..7 hold 128..255; a tie counts as light.
  return dark > light;
}

Mask bubble_inside(const Polygon& polygon, const PixelRect& rect) {
  const std::uint32_t w = rect.width();
  const std::uint32_t h = rect.height();
  // The canvas extends 6 pixels past the rect on each side, beyond the erosion's reach of 4, and
  // only the central w x h is copied back.
  Mask canvas(w + 12, h + 12);
  const std::int64_t ox = std::int64_t{rect.x0} - 6;
  const std::int64_t oy = std::int64_t{rect.y0} - 6;
  polygon.fill_at(canvas, ox, oy);
  const Mask inside = erode(canvas, 4);
  Mask out(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(inside.row(y + 6) + 6, w, out.row(y));
  return out;
}

Eroded eroded(const Polygon& polygon, std::uint32_t width, std::uint32_t height, std::uint8_t k) {
  TOVANA_ASSERT(!polygon.points.empty());
  const Box b = polygon.bounds();
  // For a polygon spanning x 10..50 with k = 4 on a 100-wide page: margin = 6, from = 4 and to =
  // 57, giving a 53-wide canvas at ox = 4.
  const std::int64_t margin = std::int64_t{k} + 2;
  // Clipping the canvas to the page plus the margin leaves every pixel on the page as it would
  // be on the full canvas: all that is cut away lies off the page, where the canvas is set, and
  // erosion never reaches further than k.
  const auto span = [&](float lo, float hi, std::int64_t page) {
    const std::int64_t from = std::int64_t{saturating_cast<std::int32_t>(lo)} - margin;
    const std::int64_t to = std::int64_t{saturating_cast<std::int32_t>(hi)} + margin + 1;
    const std::int64_t a = std::clamp(from, -margin, page + margin);
    const std::int64_t z = std::clamp(to, -margin, page + margin);
    // The span is at least 1, so a polygon lying wholly off the page still gets a one-pixel
    // canvas.
    return std::pair{a, std::max<std::int64_t>(z - a, 1)};
  };
  const auto [ox, cw] = span(b.x0, b.x1, width);
  const auto [oy, ch] = span(b.y0, b.y1, height);
  Mask canvas(static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch));
  polygon.fill_at(canvas, ox, oy);
  for (std::int64_t row = 0; row < ch; ++row) {
    const std::int64_t y = oy + row;
    std::uint8_t* line = canvas.row(std::uint32_t(row));
    for (std::int64_t col = 0; col < cw; ++col) {
      const std::int64_t x = ox + col;
      // Setting off-page pixels makes the page border count as inside the polygon, so erosion does
      // not shrink the polygon along that border.
      if (x < 0 || y < 0 || x >= width || y >= height) line[col] = 255;
    }
  }
  return {erode(canvas, k), ox, oy};
}

bool ground(const Polygon& polygon, const Grey8& grey) {
  const PixelRect r = polygon.pixel_bounds(grey.width(), grey.height());
  // A polygon with empty pixel bounds counts as light.
  if (r.empty()) return false;
  const Mask m = bubble_inside(polygon, r);
  std::array<std::uint64_t, 8> buckets{};
  for (std::uint32_t y = 0; y < m.height(); ++y) {
    const std::uint8_t* inside = m.row(y);
    const std::uint8_t* g = grey.row(r.y0 + y) + r.x0;
    for (std::uint32_t x = 0; x < m.width(); ++x)
      if (inside[x]) ++buckets[g[x] >> 5];
  }
  return dark_buckets(buckets);
}

bool ground_in(const Box& box, const Grey8& grey) {
  const float w = float(grey.width());
  const float h = float(grey.height());
  // Negative and NaN coordinates clip to 0, and coordinates past the page clip to its width or
  // height.
  const auto clip = [](float v, float hi) { return v > 0 ? std::min(v, hi) : 0.0f; };
  const auto x0 = saturating_cast<std::uint32_t>(clip(box.x0, w));
  const auto x1 = saturating_cast<std::uint32_t>(clip(box.x1, w));
  const auto y0 = saturating_cast<std::uint32_t>(clip(box.y0, h));
  const auto y1 = saturating_cast<std::uint32_t>(clip(box.y1, h));
  std::array<std::uint64_t, 8> buckets{};
  for (std::uint32_t y = y0; y < std::min(y1, grey.height()); ++y)
    for (std::uint32_t x = x0; x < std::min(x1, grey.width()); ++x)
      ++buckets[grey.at(x, y) >> 5];
  return dark_buckets(buckets);
}

std::vector<PixelPoint> fill_bubble(Rgb8& image, const Polygon& bubble, const PixelRect& text,
                                    const PixelRect& grown) {
  std::vector<PixelPoint> painted;
  const PixelRect b = bubble.pixel_bounds(image.width(), image.height());
  if (b.empty()) return painted;
  const Mask inside = bubble_inside(bubble, b);
  const std::uint32_t w = b.width();
  const std::uint32_t h = b.height();

  ColourCounter counter;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (inside.at(x, y)) {
        const std::uint8_t* p = &image.at(b.x0 + x, b.y0 + y);
        counter.add({p[0], p[1], p[2]});
      }
  // The paper is the most common colour inside the bubble, or white when no pixel lies inside.
  const Rgb paper = counter.empty() ? Rgb{255, 255, 255} : counter.dominant();
  // A mean channel of at least 128 means light paper; for example, (200, 200, 200) is light.
  const bool light = (unsigned{paper.r} + paper.g + paper.b) / 3 >= 128;

  Mask ink(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &image.at(b.x0 + x, b.y0 + y);
      const unsigned g = (unsigned{p[0]} + p[1] + p[2]) / 3;
      // On light paper, ink is grey below 160; on dark paper, ink is grey above 95.
      if (light ? g < 160 : g > 95) ink.at(x, y) = 255;
    }
  // Ink across the bubble's bounding rect is split into 8-connected components. A component that
  // reaches a pixel outside the inside mask is marked out, and one that reaches the text rect is
  // marked touches_text.
  const Components labels = label_components(ink, Connectivity::kEight);
  LabelSet out(labels.count);
  LabelSet touches_text(labels.count);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t l = labels.at(x, y);
      if (l == 0) continue;
      if (!inside.at(x, y)) out.insert(l);
      if (text.contains(b.x0 + x, b.y0 + y)) touches_text.insert(l);
    }

  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!inside.at(x, y)) continue;
      const std::uint32_t px = b.x0 + x;
      const std::uint32_t py = b.y0 + y;
      const std::uint32_t l = labels.at(x, y);
      // Paints inside pixels that are not ink, or whose component stays inside. Ink that reaches
      // outside, such as the bubble's outline, is kept unless it touches the text and lies within
      // grown.
      const bool paint =
          l == 0 || !out.contains(l) || (touches_text.contains(l) && grown.contains(px, py));
      if (!paint) continue;
      std::uint8_t* p = &image.at(px, py);
      p[0] = paper.r;
      p[1] = paper.g;
      p[2] = paper.b;
      painted.push_back({px, py});
    }
  return painted;
}

bool is_sfx(const LayoutText& text, std::span<const Polygon> bubbles,
            std::optional<std::string_view> kind) {
  bool hugs = false;
  if (text.bubble) {
    TOVANA_ASSERT(*text.bubble < bubbles.size());
    // The text hugs its bubble when the bubble's area is under 1.6 times the text's; for example,
    // text of 100 in a bubble of 150 hugs.
    hugs = bubbles[*text.bubble].area() < 1.6f * text.area.area();
  }
  // A non-empty kind decides on its own: only "sfx" counts, and then only with no bubble or a
  // hugging one. Otherwise a bubble decides by hugging, and a text without one uses its own sfx
  // flag.
  if (kind && !kind->empty()) return *kind == "sfx" && (!text.bubble || hugs);
  return text.bubble ? hugs : text.sfx;
}

}  // namespace tovana::page::layout
