/*
 * Decides how a translation is lettered over one region by comparing the page with its text-free
 * image. as_set drives it: ink_mask marks the blurred pixels whose grey difference passes a
 * threshold drawn from the region, split cuts that ink into columns from its per-column counts,
 * glyph_style picks fill and outline colours from the removed ink's dark and bright pixels and
 * edges, and vertical, horizontal or own_box then builds the typography and bounds. percentile and
 * runs are the statistics under those thresholds, and total_order_key gives their sorts a strict
 * order even with NaN.
 */
#include "pipeline/stages/lettering/columns.hpp"

#include "page/imaging.hpp"
#include "page/typeset.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "pipeline/stages/detection/collect.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tovana::pipeline::columns {

namespace {

using page::Box;
using page::PixelRect;

constexpr scene::Rgba kBlack{0, 0, 0, 255};
constexpr scene::Rgba kWhite{255, 255, 255, 255};
// The difference between page and text-free image above which a pixel is always removed ink.
constexpr float kMaxThreshold = 60;

// Sorts as IEEE 754 totalOrder does: -NaN, -inf, ..., -0, +0, ..., +inf, +NaN.
std::int32_t total_order_key(float v) {
  // A set sign bit makes the integer negative but orders magnitudes backwards; flipping the lower
  // 31 bits restores their order. Example: -0.0 is INT32_MIN, which becomes -1 and sorts just
  // below +0.0 at 0.
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// trunc(max(v, 0)) held to [0, limit]; NaN is 0.
std::uint32_t edge(float v, std::uint32_t limit) {
  // Negative values, zero and NaN all fail this test and give 0.
  if (!(v > 0)) return 0;
  // Values at or past the limit, +inf included, return before the cast, which would be undefined
  // for them. Example: limit 10 gives 10 for 12.7 and 3 for 3.9.
  if (v >= static_cast<float>(limit)) return limit;
  return std::min(static_cast<std::uint32_t>(v), limit);
}

float luma_of(const page::Rgb8& image, std::uint32_t x, std::uint32_t y) {
  return luma(image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2));
}

// min(0.5 × the 99th percentile of the differences, 60), or 60 without differences.
float threshold_of(const std::vector<float>& differences) {
  if (differences.empty()) return kMaxThreshold;
  // Example: a 99th percentile of 80 gives 40; one of 150 gives 60.
  return std::min(0.5f * percentile(differences, 99), kMaxThreshold);
}

bool starts_with_en(std::string_view language) {
  // Any tag whose first two characters are en matches; a shorter tag never does.
  return language.substr(0, 2) == "en";
}

bool chinese(std::string_view language) {
  // Only these two exact tags match; zh alone does not.
  return language == "zh-Hans" || language == "zh-Hant";
}

// The lines of a text split at line feeds (a carriage return before one dropped) that hold more
// than white space.
std::vector<std::string_view> filled_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    // A carriage return is dropped only before a line feed, so one ending the last line stays.
    if (at != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Example: "a\r\n \nb" gives a and b; an empty text gives no line.
    if (!unicode_text::trim(line).empty()) out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// The median width of boxes: the element at n / 2 of the widths in ascending order.
float median_width(std::span<const Box> boxes) {
  std::vector<float> widths;
  widths.reserve(boxes.size());
  for (const Box& b : boxes)
    widths.push_back(b.x1 - b.x0);
  std::sort(widths.begin(), widths.end());
  // For an even count this is the upper middle width: 10, 20, 30, 40 gives 30. The boxes must not
  // be empty.
  return widths[widths.size() / 2];
}

Box union_of(std::span<const Box> boxes) {
  // Needs at least one box.
  Box u = boxes.front();
  for (const Box& b : boxes.subspan(1))
    u = page::united(u, b);
  return u;
}

bool contains(const Box& b, float x, float y) {
  return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
}

// The typography that page analysis derives for a box, in the scene's terms.
scene::Typography derived(const page::Grey8& grey, const Box& box, std::string_view language,
                          const scene::Origin& origin) {
  const std::string font = stages::service::lettering_font(language);
  return scene_typography(page::typeset::typography(grey, box, false, font, 700), origin);
}

// The region lettered in its own box, sized from the height of the removed ink.
RegionLettering own_box(const page::Grey8& grey, const Box& bounds,
                        const std::optional<InkMask>& ink, const GlyphStyle& style,
                        std::string_view source, std::string_view language,
                        const scene::Origin& origin) {
  RegionLettering out{derived(grey, bounds, language, origin), std::nullopt, bounds};
  scene::Typography& t = out.typography;
  t.color = style.colour;
  t.stroke_color = style.outline;
  // With an outline colour the stroke width is left unset; without one it is 0.
  t.stroke_width = style.outline ? std::nullopt : std::optional<float>(0.0f);

  std::optional<float> ink_size;
  float extra = 0;
  if (ink) {
    const PixelRect& r = ink->box;
    std::optional<std::uint32_t> top, bottom, left, right;
    // Only the mask inside the region's pixel box is scanned, in page coordinates.
    for (std::uint32_t y = r.y0; y < r.y1; ++y)
      for (std::uint32_t x = r.x0; x < r.x1; ++x) {
        if (!ink->ink(x, y)) continue;
        if (!top) top = y;
        bottom = y;
        left = left ? std::min(*left, x) : x;
        right = right ? std::max(*right, x) : x;
      }
    if (top) {
      const float ink_h = static_cast<float>(*bottom - *top + 1);
      const float ink_w = static_cast<float>(*right - *left + 1);
      // Example: ink 40 rows tall and 240 columns wide gives size floor(36.8) = 36 and extra 200;
      // the size never drops below 14.
      ink_size = std::max(std::floor(0.92f * ink_h), 14.0f);
      extra = std::max(ink_w - ink_h, 0.0f);
      t.size = ink_size;
    }
  }

  if (starts_with_en(language)) {
    t.font_weight = 700;
    // Needs a size, from the ink or from the derived typography; the stroke is at least 2.
    if (style.outline && t.size) t.stroke_width = std::round(std::max(0.12f * *t.size, 2.0f));
  }
  if (chinese(language)) {
    t.font_weight = 700;
    const std::size_t n = cells(source);
    if (filled_lines(source).size() == 1 && n > 1 && ink_size) {
      // Spreads the ink's width beyond its height over the gaps between cells, in units of the
      // size. Example: extra 200, 3 cells, size 36 give 100 / 36 − 1 = 1.78; below 0 becomes 0.
      const float spacing =
          std::clamp((extra / static_cast<float>(n - 1)) / *ink_size - 1.0f, 0.0f, 3.0f);
      t.letter_spacing = std::round(spacing * 100.0f) / 100.0f;
    }
  }
  return out;
}

// The translation set in vertical columns of its own over the source's columns.
RegionLettering vertical(std::span<const Box> columns, const Box& bounds, const GlyphStyle& style,
                         std::string_view translation, std::string_view language,
                         const scene::Origin& origin) {
  const std::size_t n = columns.size();
  std::vector<std::string_view> pieces = filled_lines(translation);
  const std::vector<std::string_view> words = unicode_text::words(translation);
  std::optional<std::string> text;
  // Words replace lines only when there are more of them and each can have a column; the joined
  // text then replaces the translation.
  if (words.size() > pieces.size() && words.size() <= n) {
    // One word to a column.
    pieces = words;
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += words[i];
    }
    text = std::move(joined);
  }
  std::vector<std::size_t> piece_cells;
  for (std::string_view piece : pieces)
    piece_cells.push_back(cells(piece));

  // A median column width of 30 gives trunc(27.6) = 27; never below 8.
  const float s0 = std::max(std::trunc(0.92f * median_width(columns)), 8.0f);
  float pitch = 1.45f * s0;
  if (n >= 2) {
    std::vector<float> steps;
    // split orders columns by right edge, largest first, so each step to the next column leftward
    // is positive.
    for (std::size_t j = 0; j + 1 < n; ++j)
      steps.push_back(columns[j].centre_x() - columns[j + 1].centre_x());
    std::sort(steps.begin(), steps.end());
    const std::size_t mid = steps.size() / 2;
    // A true median: an even count of steps averages the two middle ones.
    pitch = steps.size() % 2 == 1 ? steps[mid] : (steps[mid - 1] + steps[mid]) / 2;
  }
  // A pitch below the size, as from overlapping columns, is raised to it.
  pitch = std::max(pitch, s0);

  float top = columns.front().y0;
  for (const Box& c : columns)
    top = std::min(top, c.y0);
  float hc = 0;
  for (const Box& c : columns)
    hc = std::max(hc, c.y1 - top);
  const float wb = bounds.x1 - bounds.x0;
  const float ratio = pitch / s0;
  const float spacing = std::min(ratio, 1.15f);

  // Columns needed at size s: each piece fills whole columns of `per` characters.
  const auto columns_at = [&](float s) -> float {
    if (piece_cells.empty()) return 1;
    // per is how many characters fit down height hc at size s, at least one; each piece starts a
    // column of its own.
    const auto per = static_cast<std::size_t>(std::max(std::trunc(hc / s), 1.0f));
    std::size_t cols = 0;
    for (std::size_t c : piece_cells)
      cols += std::max<std::size_t>((c + per - 1) / per, 1);
    return static_cast<float>(std::max<std::size_t>(cols, 1));
  };
  float s = s0;
  if (s0 > 8) {
    if (piece_cells.empty()) {
      while (spacing * s > wb && s > 8)
        s -= 1;
    } else {
      // Shrinks one pixel at a time until the columns fit the box width, stopping at 8; the
      // negated test treats NaN as not fitting. Example: hc 200, wb 80, one piece of 9 cells, s
      // 27: per 7, 2 columns, 1.15 × 27 × 2 = 62.1 ≤ 80, so 27 stays.
      while (!(wb >= spacing * s * columns_at(s))) {
        s -= 1;
        if (!(s > 8)) break;
      }
    }
  }
  const float cols = columns_at(s);
  // The measured pitch holds at the starting size and scales with the size once it shrinks.
  const float p = s == s0 ? pitch : ratio * s;
  // The pitch, squeezed to share the box width but never tighter than the spacing; pitch 40, wb 80
  // and 2 columns give 40.
  const float advance = std::max(std::min(p, wb / cols), spacing * s);
  // In vertical writing the line height is the column advance as a multiple of the size, to three
  // places: 40 / 27 gives 1.481.
  const float line_height = std::round(advance / s * 1000.0f) / 1000.0f;

  // The first column is the rightmost, so the text starts half an advance right of its centre,
  // held inside the bounds.
  const float right = std::min(columns.front().centre_x() + advance / 2, bounds.x1);
  const float left = std::max(right - cols * advance, bounds.x0);

  RegionLettering out;
  scene::Typography& t = out.typography;
  t.origin = origin;
  t.preferred_font = stages::service::lettering_font(language);
  t.size = s;
  t.font_weight = 700;
  t.auto_fit = true;
  t.color = style.colour;
  t.stroke_color = style.outline;
  t.stroke_width = style.outline ? std::nullopt : std::optional<float>(0.0f);
  t.line_height = line_height;
  t.writing_mode = scene::WritingMode::Vertical;
  t.alignment = scene::TextAlignment::Start;
  out.text = std::move(text);
  // One pixel of slack on the left, cols advances wide, spanning the columns from the highest top.
  out.bounds = {left - 1, top, left + cols * advance, top + hc};
  return out;
}

// A horizontal box for an English translation of a region that ran in narrow columns: wide
// enough for about twelve characters a line, kept inside its panel and clear of its neighbours.
RegionLettering horizontal(std::span<const Box> columns, const page::Rgb8& page,
                           const page::Grey8& grey, const GlyphStyle& style,
                           std::string_view translation, std::string_view language,
                           const scene::Origin& origin, const Around& around) {
  const Box u = union_of(columns);
  const float size = std::max(std::trunc(0.92f * median_width(columns)), 8.0f);
  const float half = size / 2;
  const float cx = u.centre_x(), cy = u.centre_y();

  Box container{0, 0, static_cast<float>(page.width()), static_cast<float>(page.height())};
  // The first panel holding the columns' centre bounds the box; otherwise the whole page does.
  for (const Box& panel : around.panels)
    if (contains(panel, cx, cy)) {
      container = panel;
      break;
    }

  const float w = std::max(12 * size, u.x1 - u.x0);
  float left = 0, right = 0;
  // A region in the container's left half keeps its left edge and grows rightward, one in the
  // right half keeps its right edge; each stops half a size from the container's side.
  if (cx <= container.centre_x()) {
    left = u.x0;
    right = std::min(u.x0 + w, container.x1 - half);
  } else {
    right = u.x1;
    left = std::max(u.x1 - w, container.x0 + half);
  }
  for (const Box& r : around.others) {
    // Neighbours holding the centre or not overlapping vertically are ignored; the others keep the
    // near side a quarter size past the middle of the gap, towards the columns.
    if (contains(r, cx, cy) || !(r.y0 < u.y1 && u.y0 < r.y1)) continue;
    if (r.x1 <= u.x0 + 1)
      left = std::max(left, (u.x0 + r.x1) / 2 + size / 4);
    else if (r.x0 >= u.x1 - 1)
      right = std::min(right, (u.x1 + r.x0) / 2 - size / 4);
  }

  const auto chars = static_cast<float>(unicode_text::count(translation));
  const float per_line = std::max((right - left) / (0.55f * size), 1.0f);
  // One line is added. Example: size 20 and width 240 hold 21.8 characters a line, so 30
  // characters give 2 + 1 = 3 lines, 75 tall.
  const float lines = std::ceil(chars / per_line) + 1;
  const float bottom =
      std::max(std::min(u.y0 + size * lines * 1.25f, container.y1 - half), u.y0 + 1.5f * size);

  const Box box{left, u.y0, right, bottom};
  RegionLettering out{derived(grey, box, language, origin), std::nullopt, box};
  scene::Typography& t = out.typography;
  t.size = size;
  t.color = style.colour;
  t.stroke_color = style.outline;
  // Unlike own_box and vertical, the stroke width is always set here.
  t.stroke_width = style.outline ? std::round(std::max(0.12f * size, 2.0f)) : 0.0f;
  t.font_weight = 700;
  return out;
}

}  // namespace

float percentile(std::span<const float> values, float p) {
  TOVANA_ASSERT(!values.empty());
  std::vector<float> v(values.begin(), values.end());
  // std::sort needs a strict weak order, which < on floats lacks once NaN is present; the total
  // order puts NaN at the ends.
  std::sort(v.begin(), v.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  // Interpolates between ranks: 10, 20, 30, 40 at p = 90 gives x = 2.7 and 30 + 0.7 × 10 = 37. One
  // value is returned as it is.
  const double x = static_cast<double>(p) / 100.0 * static_cast<double>(v.size() - 1);
  const double lo = std::floor(x), hi = std::ceil(x);
  const float a = v[static_cast<std::size_t>(lo)], b = v[static_cast<std::size_t>(hi)];
  return static_cast<float>(a + (x - lo) * (b - a));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(std::span<const float> profile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  if (profile.empty()) return out;
  // Only entries strictly above 0.35 of the 90th percentile belong to a run; an all-zero profile
  // has none.
  const float threshold = 0.35f * percentile(profile, 90);
  std::uint32_t start = 0;
  bool open = false;
  const auto close = [&](std::uint32_t end) {
    // Runs are half-open and in order, so this never wraps; a gap under 6 merges: [2, 10) and [14,
    // 20) become [2, 20), while [16, 20) would stay apart.
    if (!out.empty() && start - out.back().second < 6)
      out.back().second = end;
    else
      out.emplace_back(start, end);
    open = false;
  };
  for (std::uint32_t i = 0; i < profile.size(); ++i) {
    const bool above = profile[i] > threshold;
    if (above && !open) {
      start = i;
      open = true;
    }
    if (!above && open) close(i);
  }
  if (open) close(static_cast<std::uint32_t>(profile.size()));
  return out;
}

std::size_t cells(std::string_view text) {
  std::size_t n = 0;
  for (std::string_view word : unicode_text::words(text))
    n += unicode_text::count(word);
  return n;
}

std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>(stages::collect::luminance(r, g, b));
}

PixelRect integer_box(const Box& bounds, std::uint32_t width, std::uint32_t height) {
  // Each edge is truncated and held to the image, x to the width and y to the height.
  return {edge(bounds.x0, width), edge(bounds.y0, height), edge(bounds.x1, width),
          edge(bounds.y1, height)};
}

std::optional<InkMask> ink_mask(const page::Rgb8& page, const page::Rgb8& text_free,
                                const Box& bounds) {
  // as_set returns before this call when the sizes differ.
  TOVANA_ASSERT(page.width() == text_free.width() && page.height() == text_free.height());
  const PixelRect box = integer_box(bounds, page.width(), page.height());
  // A box of no area after clamping, such as bounds wholly above or left of the page, gives no
  // mask.
  if (box.empty()) return std::nullopt;
  // The 8-pixel margin gives the blur real neighbours at the box's edges; the threshold still
  // comes only from pixels inside the box.
  const PixelRect crop = box.grown(8, page.width(), page.height());
  const std::uint32_t w = crop.width(), h = crop.height();

  page::GreyF a(w, h), b(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      a.at(x, y) = luma_of(page, crop.x0 + x, crop.y0 + y);
      b.at(x, y) = luma_of(text_free, crop.x0 + x, crop.y0 + y);
    }
  a = page::gaussian_blur(a, 2.0f);
  b = page::gaussian_blur(b, 2.0f);

  std::vector<float> differences;
  differences.reserve(std::size_t{box.width()} * box.height());
  for (std::uint32_t y = box.y0; y < box.y1; ++y)
    for (std::uint32_t x = box.x0; x < box.x1; ++x)
      differences.push_back(
          std::abs(a.at(x - crop.x0, y - crop.y0) - b.at(x - crop.x0, y - crop.y0)));
  const float threshold = threshold_of(differences);

  page::Mask mask(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (std::abs(a.at(x, y) - b.at(x, y)) > threshold) mask.at(x, y) = 255;
  // Closing joins the strokes of a glyph that the difference broke apart.
  mask = page::erode(page::dilate(mask, 2), 2);
  return InkMask{std::move(mask), crop.x0, crop.y0, box};
}

Split split(const std::optional<InkMask>& ink, const Box& bounds) {
  const Split single{{bounds}, false};
  if (!ink) return single;
  const PixelRect& r = ink->box;

  std::vector<float> column_profile(r.width(), 0.0f);
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      if (ink->ink(x, y)) column_profile[x - r.x0] += 1;
  const auto column_runs = runs(column_profile);
  if (column_runs.empty()) return single;

  std::uint32_t widest_run = 0;
  for (const auto& [s, e] : column_runs)
    widest_run = std::max(widest_run, e - s);
  std::vector<Box> boxes;
  for (const auto& [s, e] : column_runs) {
    // A run under 0.45 of the widest is dropped, such as 10 beside 30.
    if (static_cast<float>(e - s) < 0.45f * static_cast<float>(widest_run)) continue;
    std::optional<std::uint32_t> first, last;
    // Each kept run is trimmed to the first and last rows with ink in its columns.
    for (std::uint32_t y = r.y0; y < r.y1; ++y)
      for (std::uint32_t x = r.x0 + s; x < r.x0 + e; ++x)
        if (ink->ink(x, y)) {
          if (!first) first = y;
          last = y;
          break;
        }
    if (!first) continue;
    boxes.push_back({static_cast<float>(r.x0 + s), static_cast<float>(*first),
                     static_cast<float>(r.x0 + e), static_cast<float>(*last + 1)});
  }
  if (boxes.empty()) return single;
  // Largest right edge first gives right-to-left column order; equal edges keep their order.
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return total_order_key(a.x1) > total_order_key(b.x1);
  });

  // A line of text gives column runs too; it shows as a widest column that is flatter than the
  // longest row of ink is full.
  const Box* widest = &boxes.front();
  for (const Box& b : boxes)
    if (b.x1 - b.x0 >= widest->x1 - widest->x0) widest = &b;
  std::vector<float> row_profile(r.height(), 0.0f);
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      if (ink->ink(x, y)) row_profile[y - r.y0] += 1;
  const auto row_runs = runs(row_profile);
  if (!row_runs.empty()) {
    auto longest = row_runs.front();
    for (const auto& run : row_runs)
      if (run.second - run.first >= longest.second - longest.first) longest = run;
    const auto [rs, re] = longest;
    std::optional<std::uint32_t> first, last;
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      for (std::uint32_t y = r.y0 + rs; y < r.y0 + re; ++y)
        if (ink->ink(x, y)) {
          if (!first) first = x;
          last = x;
          break;
        }
    const float fill =
        first ? static_cast<float>(*last - *first + 1) / static_cast<float>(re - rs) : 0.0f;
    const float tallness = (widest->y1 - widest->y0) / std::max(widest->x1 - widest->x0, 1.0f);
    if (tallness < fill) return single;
  }
  // A single kept box still counts as split.
  return Split{std::move(boxes), true};
}

GlyphStyle glyph_style(const page::Rgb8& page, const page::Rgb8& text_free, const Box& bounds,
                       std::span<const Box> boxes) {
  const GlyphStyle plain{kBlack, std::nullopt};
  const std::uint32_t W = page.width(), H = page.height();
  const auto difference = [&](std::uint32_t x, std::uint32_t y) {
    return std::abs(luma_of(page, x, y) - luma_of(text_free, x, y));
  };

  const PixelRect region = integer_box(bounds, W, H);
  std::vector<float> differences;
  differences.reserve(std::size_t{region.width()} * region.height());
  for (std::uint32_t y = region.y0; y < region.y1; ++y)
    for (std::uint32_t x = region.x0; x < region.x1; ++x)
      differences.push_back(difference(x, y));
  // Unlike ink_mask, this threshold comes from unblurred differences.
  const float threshold = threshold_of(differences);

  if (boxes.empty()) return plain;
  const PixelRect u = integer_box(union_of(boxes), W, H);
  if (u.empty()) return plain;

  const std::uint32_t w = u.width(), h = u.height();
  std::vector<std::uint8_t> glyph(std::size_t{w} * h, 0);
  std::size_t glyphs = 0;
  for (std::uint32_t y = u.y0; y < u.y1; ++y)
    for (std::uint32_t x = u.x0; x < u.x1; ++x) {
      const float l = luma_of(page, x, y);
      // Glyph pixels must be very dark or very bright and differ by more than the threshold.
      if (!(l < 60 || l > 200) || !(difference(x, y) > threshold)) continue;
      const double px = x, py = y;
      const bool inside = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
        // Edges are floored and the test half-open, matching pixel indices.
        return px >= std::floor(b.x0) && px < std::floor(b.x1) && py >= std::floor(b.y0) &&
               py < std::floor(b.y1);
      });
      if (!inside) continue;
      glyph[std::size_t{y - u.y0} * w + (x - u.x0)] = 1;
      ++glyphs;
    }
  // Under 50 glyph pixels the style is plain black.
  if (glyphs < 50) return plain;

  const auto is_glyph = [&](std::uint32_t x, std::uint32_t y) {
    return glyph[std::size_t{y} * w + x] != 0;
  };
  std::size_t bright = 0, edges = 0, bright_edges = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!is_glyph(x, y)) continue;
      const bool is_bright = luma_of(page, u.x0 + x, u.y0 + y) >= 128;
      bool is_edge = false;
      // Only neighbours inside the union are looked at, so a pixel on its border is not an edge by
      // that alone.
      for (std::uint32_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1) && !is_edge; ++ny)
        for (std::uint32_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx)
          if (!is_glyph(nx, ny)) {
            is_edge = true;
            break;
          }
      bright += is_bright;
      edges += is_edge;
      bright_edges += is_bright && is_edge;
    }
  const double bf = static_cast<double>(bright) / static_cast<double>(glyphs);
  const double ebf =
      edges == 0 ? 0.0 : static_cast<double>(bright_edges) / static_cast<double>(edges);
  // Dark glyphs with bright rims get a white outline, bright ones with dark rims a black one.
  // Example: 1000 pixels, 400 bright, 250 of 300 edges bright: bf 0.4, ebf 0.83, black with white
  // outline.
  if (1 - bf > 0.2 && ebf > 0.7) return {kBlack, kWhite};
  if (bf > 0.2 && ebf < 0.3) return {kWhite, kBlack};
  // Otherwise the majority sets the fill and there is no outline.
  return {bf > 0.5 ? kWhite : kBlack, std::nullopt};
}

scene::Typography scene_typography(const page::Typography& t, const scene::Origin& origin) {
  // Any scene field not set here keeps its default.
  scene::Typography out;
  out.origin = origin;
  out.preferred_font = t.preferred_font;
  out.font_weight = t.font_weight;
  out.font_style = t.font_style;
  out.size = t.size;
  out.auto_fit = t.auto_fit;
  out.color = t.color;
  out.stroke_color = t.stroke_color;
  out.stroke_width = t.stroke_width;
  out.alignment = t.alignment;
  out.writing_mode = t.writing_mode;
  out.line_height = t.line_height;
  out.letter_spacing = t.letter_spacing;
  return out;
}

RegionLettering as_set(const page::Rgb8& page, const page::Rgb8& text_free, const page::Grey8& grey,
                       const Box& bounds, std::string_view translation, std::string_view source,
                       std::string_view language, scene::Origin origin, const Around& around) {
  // Without a comparable text-free image nothing was measured: the region keeps its own box.
  if (page.width() != text_free.width() || page.height() != text_free.height())
    return own_box(grey, bounds, std::nullopt, GlyphStyle{}, source, language, origin);
  const std::optional<InkMask> ink = ink_mask(page, text_free, bounds);
  const Split columns = split(ink, bounds);
  // Without a split the boxes are the bounds alone.
  const GlyphStyle style = glyph_style(page, text_free, bounds, columns.boxes);
  // Split regions in other languages keep their own box; vertical sets the translation, while
  // own_box sizes from the source text.
  if (columns.split && chinese(language))
    return vertical(columns.boxes, bounds, style, translation, language, origin);
  if (columns.split && starts_with_en(language))
    return horizontal(columns.boxes, page, grey, style, translation, language, origin, around);
  return own_box(grey, bounds, ink, style, source, language, origin);
}

}  // namespace tovana::pipeline::columns
