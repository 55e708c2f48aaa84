/*
 * Breaks a paragraph of measured items into lines by dynamic programming over break positions,
 * where a break at e ends a line after item e - 1. optimal_uniform_line_breaks chooses any line
 * count for one width, with cubic cost for slack and steeper cost for overflow.
 * exact_profiled_line_breaks fills exactly one line per profile, each against its own width.
 * paragraph_line_breaks picks the hyphenation policy, and line_baselines places the resulting
 * lines.
 */
#include "renderer/text/line_breaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::renderer::layout {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr std::size_t kNoStart = std::numeric_limits<std::size_t>::max();

// Ending a line inside a word costs this much on top of the line's badness.
constexpr float kHyphenCost = 2000;

bool hyphenated_break(std::span<const BreakItem> items, std::size_t end) {
  // A break is hyphenated when it falls before the last item and the item it follows has a hyphen
  // width; break_item takes that width from the segment's suffix.
  return end < items.size() && items[end - 1].hyphen > 0;
}

float total_width(std::span<const BreakItem> items) {
  float sum = 0;
  for (const auto& item : items)
    sum += item.width;
  return sum;
}

// The fallback of one line holding every item, at the given width.
LineBreakResult single_line(std::span<const BreakItem> items, float line_length, float cost,
                            bool overflow) {
  LineBreakResult result;
  result.breaks = {items.size()};
  result.profiles = {LineProfile{line_length, 0, 0}};
  result.cost = cost;
  result.overflow = overflow;
  return result;
}

// Follows the back pointers from end to 0; empty when the chain is broken.
std::vector<std::size_t> read_breaks(std::span<const std::size_t> back, std::size_t end,
                                     std::size_t lines_hint) {
  std::vector<std::size_t> breaks;
  breaks.reserve(lines_hint);
  // back[end] is the start of the line ending at end; a start that is unset or not below end means
  // there is no chain back to 0.
  while (end > 0) {
    std::size_t start = back[end];
    if (start == kNoStart || start >= end) return {};
    breaks.push_back(end);
    end = start;
  }
  return {breaks.rbegin(), breaks.rend()};
}

}  // namespace

BreakItem break_item(const ShapedSegment& segment) {
  return BreakItem{segment.width, segment.trailing, segment.suffix ? segment.suffix->width : 0.0f,
                   segment.penalty, segment.mandatory};
}

// Needs start < end. Example: widths 30 and 40, the last with trailing 5 and hyphen 0, give 65;
// the hyphen is added only when the line is not the last.
float line_width(std::span<const BreakItem> items, std::size_t start, std::size_t end) {
  float sum = 0;
  for (std::size_t i = start; i < end; ++i)
    sum += items[i].width;
  sum -= items[end - 1].trailing;
  if (end < items.size()) sum += items[end - 1].hyphen;
  return sum;
}

LineBreakResult optimal_uniform_line_breaks(std::span<const BreakItem> items, float line_length,
                                            bool allow_hyphenation) {
  const std::size_t n = items.size();
  if (n == 0) return {};
  const float p = line_length;
  // A width that is not finite or not positive gives one line at cost 0 with no overflow.
  if (!(std::isfinite(p) && p > 0)) return single_line(items, p, 0, false);

  std::vector<float> cost(n + 1, kInfinity);
  std::vector<std::size_t> back(n + 1, kNoStart);
  cost[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(cost[i])) continue;
    float sum = 0;
    for (std::size_t e = i + 1; e <= n; ++e) {
      const BreakItem& last = items[e - 1];
      sum += last.width;
      const bool hyphenated = hyphenated_break(items, e);
      if (!hyphenated || allow_hyphenation) {
        float w = sum - last.trailing;
        if (e < n) w += last.hyphen;
        float c = cost[i];
        // Example with p = 100: w = 90 costs 10^3 = 1000, while w = 110 costs 10^3 × 10000 =
        // 10,000,000, so overflow is avoided whenever possible.
        if (w <= p) {
          float slack = p - w;
          c += slack * slack * slack;
        } else {
          float over = w - p;
          c += over * over * over * 10000;
        }
        if (hyphenated) c += kHyphenCost;
        // The penalty counts only at a real break; the paragraph's end pays none.
        if (e < n) c += last.penalty;
        if (c < cost[e]) {
          cost[e] = c;
          back[e] = i;
        }
      }
      // A skipped hyphenation point does not lengthen the line past these limits either.
      if (e == n || sum > p || last.mandatory) break;
    }
  }

  const float all = total_width(items) - items[n - 1].trailing;
  // cost[n] stays infinite when no break sequence reaches the end, for instance when an item with
  // a mandatory break is hyphenated and hyphenation is off; the text then becomes one line that
  // overflows only if it is wider than p.
  if (!std::isfinite(cost[n])) return single_line(items, p, kInfinity, all > p);
  auto breaks = read_breaks(back, n, 8);
  if (breaks.empty()) return single_line(items, p, cost[n], true);

  LineBreakResult result;
  result.cost = cost[n];
  std::size_t start = 0;
  for (std::size_t end : breaks) {
    // Each line is checked against p with a tolerance, so rounding in the sums does not count as
    // overflow.
    if (line_width(items, start, end) > p + kEpsilon) result.overflow = true;
    start = end;
  }
  result.profiles.assign(breaks.size(), LineProfile{p, 0, 0});
  result.breaks = std::move(breaks);
  return result;
}

std::optional<LineBreakResult> exact_profiled_line_breaks(std::span<const BreakItem> items,
                                                          std::span<const LineProfile> profiles,
                                                          bool allow_hyphenation) {
  const std::size_t n = items.size();
  const std::size_t lines = profiles.size();
  if (n < lines) return std::nullopt;
  if (lines == 0) return std::nullopt;

  // cost[k][i]: items [0, i) in k lines; one row per line count, stored flat. A size search
  // breaks the same text many times over, so the tables stay with the thread between calls.
  const std::size_t row = n + 1;
  thread_local std::vector<float> cost;
  thread_local std::vector<std::size_t> back;
  // assign resets the reused tables, so nothing carries over from an earlier call but their
  // capacity.
  cost.assign((lines + 1) * row, kInfinity);
  back.assign((lines + 1) * row, kNoStart);
  cost[0] = 0;
  for (std::size_t k = 0; k < lines; ++k) {
    // The target is at least 1, so the divisions below never divide by zero or by a negative
    // width.
    const float target = std::max(profiles[k].width, 1.0f);
    const std::size_t limit = k + 1 + n - lines;  // every later line keeps at least one item
    const float* here = &cost[k * row];
    float* next = &cost[(k + 1) * row];
    std::size_t* next_back = &back[(k + 1) * row];
    for (std::size_t i = 0; i + 1 <= limit; ++i) {
      if (!std::isfinite(here[i])) continue;
      float sum = 0;
      for (std::size_t e = i + 1; e <= limit; ++e) {
        const BreakItem& last = items[e - 1];
        sum += last.width;
        const bool hyphenated = hyphenated_break(items, e);
        if (!hyphenated || allow_hyphenation) {
          float w = sum - last.trailing;
          if (e < n) w += last.hyphen;
          float over = std::max(w - target, 0.0f) / target;
          float under = std::max(target - w, 0.0f) / target;
          // Relative cost: with a target of 100, w = 90 costs 0.1² × 1000 = 10, while w = 110
          // costs 0.1² × 1,000,000 = 10,000, so overfull lines cost a thousand times more than
          // underfull ones.
          float c = here[i] + over * over * 1000000 + under * under * 1000;
          if (hyphenated) c += kHyphenCost;
          if (e < n) c += last.penalty;
          if (c < next[e]) {
            next[e] = c;
            next_back[e] = i;
          }
        }
        if (last.mandatory || e == limit || sum > target) break;
      }
    }
  }

  const float final_cost = cost[lines * row + n];
  if (!std::isfinite(final_cost)) return std::nullopt;
  std::vector<std::size_t> breaks(lines);
  std::size_t end = n;
  for (std::size_t k = lines; k > 0; --k) {
    std::size_t start = back[k * row + end];
    if (start == kNoStart || start >= end) return std::nullopt;
    breaks[k - 1] = end;
    end = start;
  }
  // The trace must land exactly at item 0, or the lines do not cover the paragraph.
  if (end != 0) return std::nullopt;

  LineBreakResult result;
  std::size_t start = 0;
  for (std::size_t k = 0; k < lines; ++k) {
    if (line_width(items, start, breaks[k]) > profiles[k].width + kEpsilon) result.overflow = true;
    start = breaks[k];
  }
  result.breaks = std::move(breaks);
  result.profiles.assign(profiles.begin(), profiles.end());
  // 8 per line plus the mean line cost: 3 lines with a total of 30 cost 24 + 10 = 34, so counts of
  // lines can be compared by this one number.
  result.cost = 8.0f * static_cast<float>(lines) + final_cost / static_cast<float>(lines);
  return result;
}

LineBreakResult paragraph_line_breaks(std::span<const BreakItem> items, float line_length,
                                      Hyphenation hyphenation) {
  // An unusable width gives one line as wide as all items, with no overflow and cost 0.
  if (!(std::isfinite(line_length) && line_length > 0)) {
    LineBreakResult result;
    result.breaks = {items.size()};
    result.profiles = {LineProfile{total_width(items), 0, 0}};
    return result;
  }
  // kAuto hyphenates only when the text overflows without it; kOff never does, and any other
  // setting hyphenates from the start.
  if (hyphenation == Hyphenation::kAuto) {
    auto plain = optimal_uniform_line_breaks(items, line_length, false);
    if (!plain.overflow) return plain;
  }
  return optimal_uniform_line_breaks(items, line_length, hyphenation != Hyphenation::kOff);
}

std::vector<float> line_baselines(const LineBreakResult& result, float first, float step) {
  std::vector<float> baselines(result.breaks.size());
  // Profile baselines are used only when there is one profile per line; otherwise lines stack
  // evenly: first 10, step 20 give 10, 30, 50.
  const bool profiled = result.profiles.size() == result.breaks.size() && !result.profiles.empty();
  for (std::size_t i = 0; i < baselines.size(); ++i)
    baselines[i] = profiled ? result.profiles[i].baseline : first + static_cast<float>(i) * step;
  return baselines;
}

}  // namespace tovana::renderer::layout
