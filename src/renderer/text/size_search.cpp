/*
 * Finds the largest font size whose layout fits optional width and height limits, calling a
 * caller-given layout function once per probe. size_range clamps the bounds, and layout_fits is
 * the one test every probe uses. Both searches finish in bisect, which halves an interval between
 * a size known to fit and one known not to. A box search tries the two ends first. A balloon
 * search steps down from the maximum and bisects only the step where fitting begins.
 */
#include "renderer/text/size_search.hpp"

#include <algorithm>
#include <limits>

namespace tovana::renderer::layout {
namespace {

// Lets a block exceed a limit by up to float epsilon without counting as too big.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr float kPrecision = 0.01f;
constexpr int kBoxMidpoints = 16;
constexpr int kBalloonMidpoints = 10;
constexpr int kBalloonSteps = 8;

// Refines a fitting layout at lo towards hi, which does not fit.
expected<LayoutRun, Failure> bisect(LayoutRun best, float lo, float hi, int midpoints,
                                    std::optional<float> max_width, std::optional<float> max_height,
                                    const LayoutAtSize& layout_at) {
  // From 0.5 to 300 the interval shrinks from 299.5 to about 0.009 after 15 halvings, so the 0.01
  // precision ends the loop before all 16 midpoints run.
  for (int i = 0; i < midpoints && hi - lo > kPrecision; ++i) {
    const float mid = (lo + hi) * 0.5f;
    auto run = TRY(layout_at(mid));
    if (layout_fits(run, max_width, max_height)) {
      lo = mid;
      best = std::move(run);
    } else {
      hi = mid;
    }
  }
  return best;
}

}  // namespace

// With no bounds the range is 1 to 300. A maximum of 0.2 gives 0.5 to 0.5, and a minimum of 400
// with a maximum of 100 gives 100 to 100.
SizeRange size_range(std::optional<float> min_font_size, std::optional<float> max_font_size) {
  SizeRange r;
  r.max = max_font_size ? std::max(*max_font_size, 0.5f) : 300.0f;
  const float m = min_font_size ? *min_font_size : std::min(r.max, 1.0f);
  r.min = std::min(r.max, std::max(m, 0.5f));
  return r;
}

bool layout_fits(const LayoutRun& run, std::optional<float> max_width,
                 std::optional<float> max_height) {
  if (run.overflow) return false;
  // Written as !(<=) so that a NaN width or height also fails.
  if (max_width && !(run.width <= *max_width + kEpsilon)) return false;
  if (max_height && !(run.height <= *max_height + kEpsilon)) return false;
  return true;
}

expected<LayoutRun, Failure> search_box_size(SizeRange range, std::optional<float> max_width,
                                             std::optional<float> max_height,
                                             const LayoutAtSize& layout_at) {
  auto largest = TRY(layout_at(range.max));
  if (layout_fits(largest, max_width, max_height)) return largest;
  auto smallest = TRY(layout_at(range.min));
  // Returned even though it does not fit, so the caller sees its overflow.
  if (!layout_fits(smallest, max_width, max_height)) return smallest;
  return bisect(std::move(smallest), range.min, range.max, kBoxMidpoints, max_width, max_height,
                layout_at);
}

expected<std::optional<LayoutRun>, Failure> search_balloon_size(SizeRange range,
                                                                std::optional<float> max_width,
                                                                std::optional<float> max_height,
                                                                const LayoutAtSize& layout_at) {
  // A range with no room to search gets a single layout, at its maximum.
  if (range.max - range.min <= kEpsilon) {
    auto run = TRY(layout_at(range.max));
    if (layout_fits(run, max_width, max_height)) return std::optional<LayoutRun>(std::move(run));
    return std::optional<LayoutRun>();
  }
  // Example: a range of 1 to 33 gives step 4 and probes 33, 29, …, 5, 1. The last probe uses
  // range.min itself, so rounding in the step cannot skip it. If 21 is the first probe that fits,
  // bisection runs between 21 and 25.
  const float step = (range.max - range.min) / kBalloonSteps;
  float previous = range.max;
  for (int i = 0; i <= kBalloonSteps; ++i) {
    const float size = i == kBalloonSteps ? range.min : range.max - static_cast<float>(i) * step;
    auto run = TRY(layout_at(size));
    if (layout_fits(run, max_width, max_height)) {
      if (i == 0) return std::optional<LayoutRun>(std::move(run));
      auto best = TRY(bisect(std::move(run), size, previous, kBalloonMidpoints, max_width,
                             max_height, layout_at));
      return std::optional<LayoutRun>(std::move(best));
    }
    previous = size;
  }
  return std::optional<LayoutRun>();
}

}  // namespace tovana::renderer::layout
