/*
 * Decides for each text region how to remove its lettering and applies the decisions, in region
 * order, to a copy of the page, so each `treat` sees the fills made before it. Fills are painted
 * at once and marked in the output mask. Restorations from the text-free image only record their
 * rectangle and tone map during the loop. At the end the recorded rectangles are grouped, each
 * group's text-free pixels are remapped by every map and blended in with soft edges. The blend
 * skips pixels the mask already holds, so fills are never overwritten by a paste.
 */
#include "page/clean.hpp"

#include "base/overloaded.hpp"
#include "base/panic.hpp"
#include "page/bubble.hpp"
#include "page/imaging.hpp"
#include "page/outline.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tovana::page::clean {

namespace {

Box box_of(const PixelRect& r) {
  return {float(r.x0), float(r.y0), float(r.x1), float(r.y1)};
}

// A rectangle grown by `by` on each side, clipped to the page.
PixelRect widened(const PixelRect& r, std::uint32_t by, std::uint32_t width, std::uint32_t height) {
  return r.grown(by, width, height);
}

void mark(Mask& mask, const std::vector<PixelPoint>& painted) {
  for (const PixelPoint& p : painted)
    mask.at(p.x, p.y) = 255;
}

// The first (red) channel over `window` as floats, blurred.
GreyF blurred_red(const Rgb8& image, const PixelRect& window) {
  // Only channel 0 is read, so the tone statistics treat red as the grey level; `window` must lie
  // inside the image.
  GreyF channel(window.width(), window.height());
  for (std::uint32_t y = window.y0; y < window.y1; ++y)
    for (std::uint32_t x = window.x0; x < window.x1; ++x)
      channel.at(x - window.x0, y - window.y0) = image.at(x, y, 0);
  return gaussian_blur(channel, 6.0f);
}

// The quantiles of a list of values at p = 0.1, 0.5 and 0.9, as the sorted list gives them
// (pos = (n - 1) p, interpolated between its floor and ceiling), found by selection.
std::array<float, 3> quantiles(std::vector<float>& values) {
  // `values` must be non-empty, since n - 1 would wrap at zero, and it is reordered in place.
  std::array<float, 3> q{};
  const float ps[3] = {0.1f, 0.5f, 0.9f};
  const auto n = values.size();
  for (int k = 0; k < 3; ++k) {
    // For n = 10 and p = 0.5, pos = 4.5, lo = 4 and hi = 5, so the result is the midpoint of the
    // 5th and 6th smallest values.
    const float pos = float(n - 1) * ps[k];
    const auto lo = std::size_t(std::floor(pos));
    const auto hi = std::size_t(std::ceil(pos));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(lo), values.end());
    const float a = values[lo];
    const float b =
        hi == lo ? a : *std::min_element(values.begin() + std::ptrdiff_t(lo) + 1, values.end());
    q[std::size_t(k)] = a + (pos - float(lo)) * (b - a);
  }
  return q;
}

}  // namespace

bool TextFree::covers(const PixelRect& rect) const {
  // Without areas the image is valid everywhere.
  if (!areas) return true;
  const std::uint64_t w = rect.width(), h = rect.height();
  // An empty rectangle counts as not covered.
  if (rect.y0 >= rect.y1 || w * h == 0) return false;
  std::uint64_t covered = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row;
  for (std::uint32_t y = rect.y0; y < rect.y1; ++y) {
    row.clear();
    for (const PixelRect& a : *areas) {
      if (y < a.y0 || y >= a.y1) continue;
      const std::uint32_t s = std::max(a.x0, rect.x0), e = std::min(a.x1, rect.x1);
      if (s < e) row.emplace_back(s, e);
    }
    // Sorting by start lets the cursor count overlapping areas once. On a row of rect x 0..10 with
    // areas [2,6) and [4,9), 4 pixels are added, the cursor moves to 6, then 3 more are added, so
    // 7 are covered.
    std::sort(row.begin(), row.end());
    std::uint32_t cursor = rect.x0;
    for (const auto& [start, end] : row) {
      const std::uint32_t s = std::max(cursor, start);
      if (end > s) {
        covered += end - s;
        cursor = end;
      }
    }
  }
  // Exactly half is not enough.
  return 2 * covered > w * h;
}

PixelRect inside(const Box& area, std::uint32_t width, std::uint32_t height) {
  return pixel_rect(area, width, height);
}

std::uint32_t grown_margin(const PixelRect& rect) {
  // A 300 x 100 rectangle gets 15; a 100 x 60 one gets 5, raised to the floor of 8.
  const auto m = static_cast<std::uint32_t>(0.05f * float(std::max(rect.width(), rect.height())));
  return std::max<std::uint32_t>(m, 8);
}

PixelRect grown(const PixelRect& rect, std::uint32_t width, std::uint32_t height) {
  return widened(rect, grown_margin(rect), width, height);
}

std::optional<std::string> kind_of(const Region& region) {
  // An explicit kind wins over the "dialogue" default.
  if (region.kind) return region.kind;
  if (region.translated) return std::string("dialogue");
  return std::nullopt;
}

bool matches(const Box& a, const Box& b) {
  const float inter = overlap(a, b);
  const float uni = a.area() + b.area() - inter;
  // The uni > 0 test keeps two empty boxes from dividing by zero; they never match.
  return uni > 0 && inter / uni >= 0.9f;
}

Treatment treat(const CleanPage& input, const Region& region, const Rgb8& image) {
  // Leave is checked before manual, so a region with both flags is left alone.
  if (region.leave) return Leave{};
  if (region.manual) return Manual{};
  const auto& texts = input.layout.texts;
  const auto found = std::find_if(texts.begin(), texts.end(), [&](const LayoutText& t) {
    return matches(t.area, region.area);
  });
  const LayoutText text = found != texts.end() ? *found : LayoutText{std::nullopt, region.area};
  const std::optional<std::string> kind = kind_of(region);
  const bool sfx = layout::is_sfx(text, input.layout.bubbles,
                                  kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  const bool bubble = text.bubble.has_value();

  // A sound effect is cleaned only when enabled and translated. Over a background that fails this
  // colour test it is restored; otherwise a bubble gets the white fill and anything else the plain
  // fill.
  if (sfx && input.clean_sound_effects && region.translated) {
    if (!outline::one_colour(image, region.area, 24, 0.95f)) return Clean{text, Method::kRestore};
    return Clean{text, bubble ? Method::kWhiteFill : Method::kPlainFill};
  }
  if (!sfx && !bubble) {
    const PixelRect r = inside(region.area, image.width(), image.height());
    // A non-sfx text outside any bubble, on a background passing the stricter colour test, has its
    // grown rectangle painted, unless solid_runs_in reports for the grown box.
    if (outline::one_colour(image, region.area, 12, 0.98f)) {
      const Box g = box_of(grown(r, image.width(), image.height()));
      if (!outline::solid_runs_in(image, g, region.area)) return FillGrown{g};
    }
  }
  // Sound effects reaching this line are never cleaned and become kKeep.
  return Clean{text, sfx ? Method::kKeep : bubble ? Method::kWhiteFill : Method::kRestore};
}

namespace {

// The map of text-free grey levels onto the page's around one rectangle.
struct ToneMap {
  // With these two values the page's level is offset + gain times the text-free level.
  float gain = 1;
  float offset = 0;
  // Where it is written: the rectangle and 15 pixels around it.
  PixelRect area;
};

std::optional<ToneMap> tone_map(const Rgb8& text_free, const Rgb8& page, const PixelRect& rect) {
  const std::uint32_t width = page.width(), height = page.height();
  const std::uint32_t side = std::max(rect.width(), rect.height());
  // Surroundings are at least 24 pixels wide; a 200 x 80 rectangle gets 24, since 10% of 200 is
  // only 20.
  const std::uint32_t v =
      std::max<std::uint32_t>(static_cast<std::uint32_t>(0.1f * float(side)), 24);
  const PixelRect ring = widened(rect, v, width, height);
  if (ring.empty()) return std::nullopt;
  // The 18 extra pixels give the blur real neighbours near the ring's edges.
  const PixelRect window = widened(ring, 18, width, height);
  const GreyF a = blurred_red(text_free, window);
  const GreyF b = blurred_red(page, window);

  std::vector<float> as, bs;
  for (std::uint32_t y = ring.y0; y < ring.y1; ++y)
    for (std::uint32_t x = ring.x0; x < ring.x1; ++x) {
      // Samples come only from around the rectangle, where the page's own lettering does not
      // disturb them.
      if (rect.contains(x, y)) continue;
      as.push_back(a.at(x - window.x0, y - window.y0));
      bs.push_back(b.at(x - window.x0, y - window.y0));
    }
  // When page clipping leaves no ring outside the rectangle there is nothing to measure, and
  // quantiles needs at least one value.
  if (as.empty()) return std::nullopt;
  const std::array<float, 3> qa = quantiles(as), qb = quantiles(bs);
  ToneMap map;
  // The floor of 8 keeps a nearly flat text-free ring from giving a huge gain before the clamp.
  const float spread_a = std::max(qa[2] - qa[0], 8.0f);
  map.gain = std::clamp((qb[2] - qb[0]) / spread_a, 0.3f, 1.5f);
  // Medians are aligned after scaling. With qa = {40, 120, 200} and qb = {30, 110, 230}, gain =
  // 200 / 160 = 1.25 and offset = 110 - 150 = -40, so 120 maps to 110.
  map.offset = qb[1] - qa[1] * map.gain;
  map.area = widened(rect, 15, width, height);
  return map;
}

// Writes the mapped text-free pixels of map.area within `within` into `out`, whose pixel (0, 0)
// is page pixel (within.x0, within.y0).
void apply(const ToneMap& map, const Rgb8& text_free, const PixelRect& within, Rgb8& out) {
  // Only the overlap of map.area and `within` is written; the same gain and offset apply to all
  // three channels.
  const std::uint32_t x0 = std::max(map.area.x0, within.x0), x1 = std::min(map.area.x1, within.x1);
  const std::uint32_t y0 = std::max(map.area.y0, within.y0), y1 = std::min(map.area.y1, within.y1);
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (unsigned c = 0; c < 3; ++c)
        out.at(x - within.x0, y - within.y0, c) = static_cast<std::uint8_t>(
            std::clamp(map.offset + map.gain * float(text_free.at(x, y, c)), 0.0f, 255.0f));
}

// The soft mask is zero farther than 12 pixels from every rectangle (6 of growth, 6 of blur
// reach). So it is built piece by piece, over the bounds of groups of rectangles whose 12-pixel
// surroundings meet: no rectangle of another group reaches into a group's bounds, and at those
// bounds the grown mask is zero already, which is what the blur repeats beyond them.
std::vector<PixelRect> groups_of(std::span<const PixelRect> rects, std::uint32_t width,
                                 std::uint32_t height) {
  std::vector<PixelRect> groups;
  for (const PixelRect& r : rects) {
    // Rectangles are clipped to the page first, and empty ones are dropped.
    const PixelRect c{std::min(r.x0, width), std::min(r.y0, height), std::min(r.x1, width),
                      std::min(r.y1, height)};
    if (!c.empty()) groups.push_back(widened(c, 12, width, height));
  }
  const auto meet = [](const PixelRect& a, const PixelRect& b) {
    // Strict comparisons: groups that only share an edge stay apart.
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
  };
  // After every merge the scan restarts, since the grown group may now meet groups already
  // compared. The loop ends when no two groups overlap, so the groups are disjoint.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < groups.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < groups.size() && !merged; ++j)
        if (meet(groups[i], groups[j])) {
          const PixelRect& a = groups[i];
          const PixelRect& b = groups[j];
          groups[i] = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                       std::max(a.y1, b.y1)};
          groups.erase(groups.begin() + std::ptrdiff_t(j));
          merged = true;
        }
  }
  return groups;
}

// Blends `work` (page pixel (x, y) at work(x - origin_x, y - origin_y)) into `target` over one
// group's bounds.
void blend(const Rgb8& page, const Rgb8& work, std::uint32_t origin_x, std::uint32_t origin_y,
           std::span<const PixelRect> rects, const PixelRect& bounds, Rgb8& target, Mask& mask) {
  Mask m(bounds.width(), bounds.height());
  // Every rectangle is drawn clipped to the bounds; those of other groups fall outside them.
  for (const PixelRect& r : rects)
    for (std::uint32_t y = std::max(r.y0, bounds.y0); y < std::min(r.y1, bounds.y1); ++y)
      for (std::uint32_t x = std::max(r.x0, bounds.x0); x < std::min(r.x1, bounds.x1); ++x)
        m.at(x - bounds.x0, y - bounds.y0) = 255;
  const Grey8 soft = gaussian_blur(dilate(m, 6), 3.0f);
  for (std::uint32_t y = bounds.y0; y < bounds.y1; ++y)
    for (std::uint32_t x = bounds.x0; x < bounds.x1; ++x) {
      const std::uint8_t s = soft.at(x - bounds.x0, y - bounds.y0);
      // Pixels of zero weight and pixels already filled or blended are left as they are.
      if (s == 0 || mask.at(x, y) != 0) continue;
      const float a = float(s) / 255.0f;
      for (unsigned c = 0; c < 3; ++c) {
        const float blended =
            (1 - a) * float(page.at(x, y, c)) + a * float(work.at(x - origin_x, y - origin_y, c));
        target.at(x, y, c) = static_cast<std::uint8_t>(std::min(std::round(blended), 255.0f));
      }
      // Any pixel with nonzero weight is marked, however faint its blend.
      mask.at(x, y) = 255;
    }
}

}  // namespace

void tone_match(Rgb8& work, const Rgb8& text_free, const Rgb8& page, const PixelRect& rect) {
  // With `within` at (0, 0) and the size of `work`, `work` is indexed in page coordinates and
  // should cover map.area. Without a map nothing is written.
  if (const auto map = tone_map(text_free, page, rect))
    apply(*map, text_free, {0, 0, work.width(), work.height()}, work);
}

void paste_areas(const Rgb8& page, const Rgb8& work, std::span<const PixelRect> rects, Rgb8& target,
                 Mask& mask) {
  // Origin (0, 0): `work` is page-sized here.
  for (const PixelRect& bounds : groups_of(rects, page.width(), page.height()))
    blend(page, work, 0, 0, rects, bounds, target, mask);
}

Cleaned clean(const CleanPage& input) {
  const std::uint32_t width = input.page.width(), height = input.page.height();
  Cleaned out;
  out.image = input.page;
  out.mask = Mask(width, height);
  // The tone-matched copy of the text-free image is read only near the pasted rectangles, so it
  // is made group by group at the end, from the maps in the order they were made.
  const TextFree* text_free = input.text_free;
  // A text-free image of another size is ignored, so every kRestore region goes to the redraw
  // list.
  if (text_free != nullptr &&
      (text_free->image.width() != width || text_free->image.height() != height))
    text_free = nullptr;
  std::vector<PixelRect> pasted;
  std::vector<ToneMap> maps;
  const auto restore = [&](const Region& region, const PixelRect& r) {
    if (text_free == nullptr || !text_free->covers(r)) return false;
    // The rectangle is pasted even when no tone map could be made; its pixels then stay as the
    // text-free image has them.
    if (const auto map = tone_map(text_free->image, input.page, r)) maps.push_back(*map);
    pasted.push_back(r);
    out.matched.insert(region.index);
    return true;
  };

  for (const Region& region : input.regions) {
    const Treatment t = treat(input, region, out.image);
    std::visit(
        base::Overloaded{
            [](const Leave&) {},
            [&](const Manual&) {
              const PixelRect r = inside(region.area, width, height);
              // A hand-drawn region is restored when possible; otherwise it is filled, and if its
              // background is not one colour it is also listed for redraw.
              if (restore(region, r)) return;
              if (!outline::one_colour(out.image, region.area, 24, 0.95f))
                out.left.push_back({region.index, r});
              mark(out.mask, outline::fill_box(out.image, region.area));
            },
            [&](const FillGrown& f) { mark(out.mask, outline::fill_box(out.image, f.box)); },
            [&](const Clean& c) {
              switch (c.method) {
                case Method::kKeep:
                  break;
                case Method::kWhiteFill: {
                  // `treat` chooses kWhiteFill only when the text has a bubble, so this guards the
                  // index used below.
                  if (!c.text.bubble) base::panic("white fill needs a bubble");
                  TOVANA_ASSERT(*c.text.bubble < input.layout.bubbles.size());
                  const PixelRect r = inside(region.area, width, height);
                  const PixelRect g = grown(r, width, height);
                  mark(out.mask,
                       layout::fill_bubble(out.image, input.layout.bubbles[*c.text.bubble], r, g));
                  break;
                }
                case Method::kPlainFill:
                  mark(out.mask, outline::fill_box(out.image, region.area));
                  break;
                case Method::kRestore: {
                  const PixelRect g = grown(inside(region.area, width, height), width, height);
                  // An unrestored region is listed for redraw and its pixels stay untouched.
                  if (!restore(region, g)) out.left.push_back({region.index, g});
                  break;
                }
              }
            },
        },
        t);
  }
  if (text_free != nullptr) {
    for (const PixelRect& bounds : groups_of(pasted, width, height)) {
      Rgb8 work(bounds.width(), bounds.height());
      for (std::uint32_t y = bounds.y0; y < bounds.y1; ++y)
        std::copy_n(text_free->image.row(y) + std::size_t{bounds.x0} * 3, work.stride(),
                    work.row(y - bounds.y0));
      // Every map is applied, clipped to the group, in the order made, so a later map overwrites
      // an earlier one where their areas overlap.
      for (const ToneMap& map : maps)
        apply(map, text_free->image, bounds, work);
      // `work` starts at the group's corner, so the blend offsets it by bounds.x0 and bounds.y0.
      blend(input.page, work, bounds.x0, bounds.y0, pasted, bounds, out.image, out.mask);
    }
  }
  // One count per restoration, including rectangles that overlap.
  out.pasted = pasted.size();
  return out;
}

}  // namespace tovana::page::clean
