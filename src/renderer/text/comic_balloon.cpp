#include "renderer/text/comic_balloon.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tovana::renderer::layout {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr std::size_t kMaxLines = 64;

struct Span {
  float lo = 0;
  float hi = 0;
};

// A point in line coordinates: along the lines and across them.
struct LinePoint {
  float along = 0;
  float across = 0;
};

// The widest stretch of the scan line at across inside the polygon, each end moved inwards by
// inset; of equal widths the later one.
std::optional<Span> polygon_span(std::span<const LinePoint> polygon, float across, float inset,
                                 std::vector<float>& crossings) {
  crossings.clear();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const LinePoint& u = polygon[i];
    const LinePoint& v = polygon[(i + 1) % polygon.size()];
    if ((u.across <= across) == (v.across <= across)) continue;
    float t = (across - u.across) / (v.across - u.across);
    crossings.push_back(u.along + t * (v.along - u.along));
  }
  std::sort(crossings.begin(), crossings.end());
  std::optional<Span> best;
  for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
    Span span{crossings[i] + inset, crossings[i + 1] - inset};
    if (!(span.lo < span.hi)) continue;
    if (!best || span.hi - span.lo >= best->hi - best->lo) best = span;
  }
  return best;
}

// The bits of a float arranged so that unsigned order is the IEEE total order.
std::uint32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

bool better(const LineBreakResult& candidate, const LineBreakResult& best) {
  if (candidate.overflow != best.overflow) return !candidate.overflow;
  if (candidate.breaks.size() != best.breaks.size())
    return candidate.breaks.size() < best.breaks.size();
  return total_order_key(candidate.cost) < total_order_key(best.cost);
}

float extent_along(const ComicBalloon& balloon, bool vertical) {
  return vertical ? balloon.height : balloon.width;
}

float extent_across(const ComicBalloon& balloon, bool vertical) {
  return vertical ? balloon.width : balloon.height;
}

}  // namespace

std::vector<std::vector<LineProfile>> ComicBalloon::line_profile_candidates(
    bool vertical, std::size_t lines, float line_height, float above, float below,
    float inset_along, float inset_across) const {
  if (lines == 0) return {};
  const float along = extent_along(*this, vertical);
  const float across = extent_across(*this, vertical);
  const float centre = along / 2;
  const float radius = centre - inset_along;
  if (!(radius > 0)) return {};

  const float thickness_line = above + below;
  const float thickness = line_height * static_cast<float>(lines - 1) + thickness_line;

  const bool ellipse = outline.size() < 3;
  std::vector<LinePoint> polygon;
  float start = inset_across;
  float avail = across - 2 * inset_across;
  if (!ellipse) {
    polygon.reserve(outline.size());
    float cmin = std::numeric_limits<float>::infinity();
    float cmax = -cmin;
    for (const auto& point : outline) {
      LinePoint p = vertical ? LinePoint{point.y, point.x} : LinePoint{point.x, point.y};
      cmin = std::min(cmin, p.across);
      cmax = std::max(cmax, p.across);
      polygon.push_back(p);
    }
    start = std::max(inset_across, inset_across + cmin);
    avail = std::min(across - inset_across, cmax - inset_across) - start;
  }
  if (!(thickness <= avail + kEpsilon)) return {};

  std::vector<Span> spans(lines);
  std::vector<float> baselines(lines);
  std::vector<float> crossings;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t k = vertical ? lines - 1 - i : i;
    const float baseline =
        above + start + (avail - thickness) / 2 + line_height * static_cast<float>(k);
    const float top = baseline - above;
    Span usable{-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    for (int j = 0; j <= 4; ++j) {
      const float s = top + thickness_line * static_cast<float>(j) / 4;
      Span span;
      if (ellipse) {
        float t = std::clamp((s - across / 2) / (across / 2 - inset_across), -1.0f, 1.0f);
        float half = radius * std::sqrt(1 - t * t);
        if (!(half > 0)) return {};
        span = Span{centre - half, centre + half};
      } else {
        auto found = polygon_span(polygon, s, inset_along, crossings);
        if (!found) return {};
        span = *found;
      }
      usable.lo = std::max(usable.lo, span.lo);
      usable.hi = std::min(usable.hi, span.hi);
    }
    if (!(usable.lo < usable.hi)) return {};
    spans[i] = usable;
    baselines[i] = baseline;
  }

  // One axis for the whole block, so that the lines stay centred on each other.
  float max_lo = -std::numeric_limits<float>::infinity();
  float min_hi = std::numeric_limits<float>::infinity();
  float centres = 0;
  for (const auto& span : spans) {
    max_lo = std::max(max_lo, span.lo);
    min_hi = std::min(min_hi, span.hi);
    centres += (span.lo + span.hi) / 2;
  }
  if (!(min_hi > max_lo)) return {};
  const float axis = std::clamp(centres / static_cast<float>(lines), max_lo, min_hi);

  std::vector<LineProfile> profiles(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    float half = std::min(axis - spans[i].lo, spans[i].hi - axis);
    if (!(half > 0)) return {};
    profiles[i] = LineProfile{2 * half, axis - centre, baselines[i]};
  }
  return {std::move(profiles)};
}

std::size_t max_balloon_lines(const ComicBalloon& balloon, bool vertical, std::size_t items,
                              float line_height, float above, float below, float inset) {
  const float thickness = above + below;
  const float room = std::max(extent_across(balloon, vertical) - 2 * inset, 0.0f);
  if (!(thickness <= room)) return 0;
  const float quotient = (room - thickness) / line_height;
  if (!std::isfinite(quotient) || quotient < 0) return 0;
  const float count = std::floor(quotient) + 1;
  if (count >= static_cast<float>(kMaxLines)) return std::min(items, kMaxLines);
  return std::min(items, static_cast<std::size_t>(count));
}

namespace {

// The least the lines of any breaking of the items add up to: every line drops at most its last
// item's trailing white space and adds no negative hyphen. Summed in double; none when it is not
// finite.
std::optional<double> least_total_width(std::span<const BreakItem> items) {
  double least = 0;
  for (const BreakItem& item : items)
    least += static_cast<double>(item.width) - std::max(static_cast<double>(item.trailing), 0.0) +
             std::min(static_cast<double>(item.hyphen), 0.0);
  if (!std::isfinite(least)) return std::nullopt;
  return least;
}

// Whether every line of any breaking into these profiles cannot stay within its width: the text
// is wider than all of them together, by a margin far above the rounding of the float sums the
// breaker makes, so that this never claims an overflow the breaker would not find.
bool wider_than(std::optional<double> least, std::span<const LineProfile> profiles) {
  if (!least) return false;
  double room = 0;
  for (const LineProfile& profile : profiles)
    room += static_cast<double>(profile.width) + static_cast<double>(kEpsilon);
  const double margin = 1e-3 + 1e-4 * (std::abs(*least) + std::abs(room));
  return *least > room + margin;
}

// The search of comic_line_breaks over line counts and profiles; with `skip_wide`, candidates
// that can only overflow are not broken at all.
std::optional<LineBreakResult> search_balloon(std::span<const BreakItem> items,
                                              const ComicBalloon& balloon, bool vertical,
                                              float line_height, float above, float below,
                                              float inset, Hyphenation hyphenation,
                                              bool skip_wide) {
  const std::size_t most =
      max_balloon_lines(balloon, vertical, items.size(), line_height, above, below, inset);
  const std::optional<double> least = skip_wide ? least_total_width(items) : std::nullopt;
  auto search = [&](bool allow_hyphenation) {
    std::optional<LineBreakResult> best;
    for (std::size_t lines = 1; lines <= most; ++lines) {
      for (const auto& profiles : balloon.line_profile_candidates(vertical, lines, line_height,
                                                                  above, below, inset, inset)) {
        if (wider_than(least, profiles)) continue;
        auto result = exact_profiled_line_breaks(items, profiles, allow_hyphenation);
        if (result && (!best || better(*result, *best))) best = std::move(result);
      }
      // More lines lose to a result without overflow whatever they cost.
      if (best && !best->overflow) break;
    }
    return best;
  };

  std::optional<LineBreakResult> best;
  if (hyphenation == Hyphenation::kAuto) {
    best = search(false);
    if (!best || best->overflow) best = search(true);
  } else {
    best = search(hyphenation == Hyphenation::kOn);
  }
  return best;
}

}  // namespace

LineBreakResult comic_line_breaks(std::span<const BreakItem> items, const ComicBalloon& balloon,
                                  bool vertical, float line_height, float above, float below,
                                  float inset, Hyphenation hyphenation) {
  std::optional<LineBreakResult> best = search_balloon(items, balloon, vertical, line_height,
                                                       above, below, inset, hyphenation, false);
  if (best) return *std::move(best);

  // Nothing follows the balloon: plain lines at its inner width, one line height apart. Their
  // uniform profiles would all put the lines on baseline 0, one over the other, so they go.
  const float length = std::max(extent_along(balloon, vertical) - 2 * inset, 1.0f);
  LineBreakResult fallback = paragraph_line_breaks(items, length, hyphenation);
  fallback.profiles.clear();
  fallback.overflow = true;
  return fallback;
}

bool comic_lines_cannot_hold(const ComicBalloon& balloon, bool vertical, std::size_t items,
                             double least, float line_height, float inset) {
  if (!(line_height > 0) || !std::isfinite(line_height) || !std::isfinite(least)) return false;
  // max_balloon_lines with a thickness of 0 above and below: no thicker line lets more in.
  const float room = std::max(extent_across(balloon, vertical) - 2 * inset, 0.0f);
  const float quotient = room / line_height;
  if (!std::isfinite(quotient)) return false;
  const double count = std::min<double>(
      {std::floor(quotient) + 1.0, static_cast<double>(kMaxLines), static_cast<double>(items)});
  // Every profile lies inside the outline (or the ellipse) less the inset at both ends.
  double chord = static_cast<double>(extent_along(balloon, vertical)) - 2.0 * inset;
  if (balloon.outline.size() >= 3) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& point : balloon.outline) {
      const double along = vertical ? point.y : point.x;
      lo = std::min(lo, along);
      hi = std::max(hi, along);
    }
    chord = hi - lo - 2.0 * inset;
  }
  if (!std::isfinite(chord)) return false;
  const double most_room = count * (std::max(chord, 0.0) + static_cast<double>(kEpsilon));
  const double margin = 1e-3 + 1e-4 * (std::abs(least) + std::abs(most_room));
  return least > most_room + margin;
}

std::optional<LineBreakResult> comic_line_breaks_that_fit(std::span<const BreakItem> items,
                                                          const ComicBalloon& balloon,
                                                          bool vertical, float line_height,
                                                          float above, float below, float inset,
                                                          Hyphenation hyphenation) {
  // Skipping candidates that can only overflow changes nothing when some candidate does not
  // overflow: that one beats all of them.
  std::optional<LineBreakResult> best = search_balloon(items, balloon, vertical, line_height,
                                                       above, below, inset, hyphenation, true);
  if (best && best->overflow) return std::nullopt;
  return best;
}

}  // namespace tovana::renderer::layout
