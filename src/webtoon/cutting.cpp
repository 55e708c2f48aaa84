/*
 * Chooses the rows where a tall strip is cut into pages. row_shares turns pixels into one share
 * per row, and plan turns the shares into costs and gutter runs and places the gutter cuts through
 * NoGutter::advance. pieces then asks the caller for text spans in each window and calls place
 * until the rest fits one page. cursor, cuts and done are the state these steps share.
 */
#include "webtoon/cutting.hpp"

#include "base/panic.hpp"
#include "resize/convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace tovana::webtoon {

namespace {

constexpr double kGutterShare = 0.995;
// A row with a cost of at most this, meaning a share of at least 0.95, is quiet enough to cut
// through.
constexpr double kQuietCost = 0.05;
constexpr std::uint32_t kTolerance = 16;
constexpr std::uint64_t kAbove = 8;
constexpr std::uint64_t kBelow = 9;

// The median of the counted values: the middle one, or the mean of the two middle ones.
double median(const std::array<std::uint32_t, 256>& counts, std::uint64_t n) {
  // These are the zero-based ranks of the two middle values, which are equal when n is odd.
  // Example: for n = 4 with two 10s and two 20s, ranks 1 and 2 give low_value 10, and the walk
  // returns 15 at 20.
  const std::uint64_t lower = (n - 1) / 2, upper = n / 2;
  std::uint64_t seen = 0;
  int low_value = -1;
  for (int v = 0; v < 256; ++v) {
    seen += counts[std::size_t(v)];
    if (low_value < 0 && seen > lower) low_value = v;
    if (seen > upper) return (double(low_value) + double(v)) / 2;
  }
  return 0;
}

std::uint64_t middle(const Span& run) {
  // Rounds down: [10, 15) gives 12.
  return (run.start + run.end) / 2;
}

}  // namespace

std::vector<double> row_shares(std::span<const std::uint8_t> pixels, std::uint32_t width,
                               std::uint32_t channels) {
  if (width == 0 || channels == 0) return {};
  TOVANA_ASSERT(channels >= 3);
  const std::size_t stride = std::size_t{width} * channels;
  const std::size_t rows = pixels.size() / stride;
  std::vector<double> shares(rows);
  // This matches the pixels x = 0, 8, 16, ... sampled below; width 20 gives 3.
  const std::uint64_t samples = (std::uint64_t{width} + 7) / 8;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = pixels.data() + y * stride;
    std::array<std::array<std::uint32_t, 256>, 3> counts{};
    for (std::size_t x = 0; x < width; x += 8)
      for (unsigned c = 0; c < 3; ++c)
        ++counts[c][row[x * channels + c]];
    // Which values of each channel lie within the tolerance of its median.
    std::array<std::array<std::uint8_t, 256>, 3> typical{};
    for (unsigned c = 0; c < 3; ++c) {
      const double m = median(counts[c], samples);
      for (int v = 0; v < 256; ++v)
        typical[c][std::size_t(v)] = std::fabs(v - m) <= kTolerance;
    }
    std::uint64_t count = 0;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * channels;
      // Each table entry is 0 or 1, so the bitwise and counts a pixel only when all three channels
      // are typical.
      count += typical[0][p[0]] & typical[1][p[1]] & typical[2][p[2]];
    }
    shares[y] = double(count) / double(width);
  }
  return shares;
}

// Cuts must ascend inside the strip for every span to be non-empty. Cuts {300, 700} with length
// 1000 give [0,300), [300,700), [700,1000); no cuts give one span.
Pieces Pieces::from_cuts(std::span<const std::uint64_t> cuts, std::uint64_t length, bool gutters) {
  Pieces pieces;
  pieces.gutters = gutters;
  std::uint64_t start = 0;
  for (const std::uint64_t cut : cuts) {
    pieces.spans.push_back({start, cut});
    start = cut;
  }
  pieces.spans.push_back({start, length});
  return pieces;
}

NoGutter NoGutter::with_gutters(std::uint64_t length, std::vector<double> costs,
                                std::span<const Span> runs, double target) {
  NoGutter plan;
  plan.costs = std::move(costs);
  plan.length = length;
  plan.target = target;
  for (const Span& run : runs)
    plan.gutters.push_back(middle(run));
  plan.advance();
  return plan;
}

Window NoGutter::window() const {
  const double c = double(cursor), h = target, n = double(length);
  // lo is the first row past cursor + H/2. hi is the last row that leaves at least H/2 below and
  // keeps the page at most 3H/2. Example: H = 300, cursor 0 and length 1000 give rows 151 to 450.
  return {std::int64_t(std::floor(c + 0.5 * h)) + 1,
          std::min(std::int64_t(std::floor(n - 0.5 * h)), std::int64_t(std::floor(c + 1.5 * h)))};
}

void NoGutter::advance() {
  // With no gutters the loop never runs, so a plan without gutter runs gets every cut from place.
  while (!done && !gutters.empty() && !rest_fits()) {
    const double c = double(cursor), h = target;
    const double aim = c + h;
    std::optional<std::uint64_t> best;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const std::uint64_t g : gutters) {
      const double gd = double(g);
      // Only gutters that make the page more than H/2 tall and leave H/2 below are candidates; the
      // one nearest cursor + H wins, the first on ties.
      if (!(gd > c + 0.5 * h && gd <= double(length) - 0.5 * h)) continue;
      const double distance = std::fabs(gd - aim);
      if (distance < best_distance) {
        best_distance = distance;
        best = g;
      }
    }
    if (!best) {
      // When no gutter qualifies, the plan is finished if the rest can be one last page of at most
      // 3H/2; otherwise a cut by content is needed.
      if (double(length - cursor) <= 1.5 * h) done = true;
      return;
    }
    // This gutter would make the page too tall, so place must cut first.
    if (double(*best) > c + 1.5 * h) return;
    cuts.push_back(*best);
    cursor = *best;
  }
}

void NoGutter::place(std::span<const Span> protected_spans) {
  const Window w = window();
  TOVANA_ASSERT(!w.empty() && w.lo > std::int64_t(cursor) && std::uint64_t(w.hi) < length);
  const auto lo = std::uint64_t(w.lo), hi = std::uint64_t(w.hi);
  std::vector<std::uint8_t> allowed(hi - lo + 1, 1);
  for (const Span& s : protected_spans) {
    // The bounds saturate, so spans near row 0 or with a huge end do not wrap.
    const std::uint64_t from = s.start < kAbove ? 0 : s.start - kAbove;
    const std::uint64_t to = s.end > std::numeric_limits<std::uint64_t>::max() - kBelow
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : s.end + kBelow;
    // Example: the span [200, 210) blocks rows 192 to 218.
    for (std::uint64_t r = std::max(from, lo); r < to && r <= hi; ++r)
      allowed[r - lo] = 0;
  }
  const double aim = double(cursor) + target;
  std::optional<Span> quiet;
  // The longest run of allowed quiet rows wins. Among equal runs, the one whose middle is nearest
  // cursor + H wins, the earlier one on ties.
  for (std::uint64_t r = lo; r <= hi;) {
    if (!allowed[r - lo] || costs[r] > kQuietCost) {
      ++r;
      continue;
    }
    Span run{r, r};
    // run.end stops at hi + 1 at most, and the short-circuit keeps allowed indexed within the
    // window.
    while (run.end <= hi && allowed[run.end - lo] && costs[run.end] <= kQuietCost)
      ++run.end;
    const std::uint64_t len = run.end - run.start;
    if (!quiet || len > quiet->end - quiet->start ||
        (len == quiet->end - quiet->start &&
         std::fabs(double(middle(run)) - aim) < std::fabs(double(middle(*quiet)) - aim)))
      quiet = run;
    r = run.end;
  }
  std::uint64_t cut = lo;
  if (quiet) {
    cut = middle(*quiet);
  } else {
    // With no quiet run, the cut goes at the cheapest allowed row, the first on ties; if every row
    // is blocked, the cut stays at lo.
    double lowest = std::numeric_limits<double>::infinity();
    for (std::uint64_t r = lo; r <= hi; ++r)
      if (allowed[r - lo] && costs[r] < lowest) {
        lowest = costs[r];
        cut = r;
      }
  }
  cuts.push_back(cut);
  cursor = cut;
  advance();
}

std::variant<Pieces, NoGutter> plan(std::uint32_t width, std::span<const double> shares) {
  const auto min_run =
      std::max<std::uint64_t>(std::uint64_t(resize::round_half_even(0.01 * double(width))), 1);
  std::vector<Span> runs;
  std::vector<double> costs(shares.size());
  for (std::size_t y = 0; y < shares.size();) {
    costs[y] = 1 - shares[y];
    if (shares[y] < kGutterShare) {
      ++y;
      continue;
    }
    Span run{y, y};
    while (run.end < shares.size() && shares[run.end] >= kGutterShare) {
      costs[run.end] = 1 - shares[run.end];
      ++run.end;
    }
    // Runs shorter than min_run are passed over but give no gutter; their costs are still set.
    if (run.end - run.start >= min_run) runs.push_back(run);
    y = run.end;
  }
  const double target = 3.0 * width;
  const std::uint64_t length = shares.size();
  if (runs.empty()) {
    NoGutter none;
    none.costs = std::move(costs);
    none.length = length;
    none.target = target;
    return none;
  }
  NoGutter plan = NoGutter::with_gutters(length, std::move(costs), runs, target);
  // Nothing is left for content cuts, so the gutter cuts are final.
  if (plan.done || plan.rest_fits() || plan.window().empty())
    return Pieces::from_cuts(plan.cuts, length, true);
  return plan;
}

Pieces pieces(std::uint32_t width, std::span<const double> shares, const FindText& find_text) {
  auto planned = plan(width, shares);
  if (auto* finished = std::get_if<Pieces>(&planned)) return std::move(*finished);
  NoGutter& p = std::get<NoGutter>(planned);
  // Each place moves the cursor more than H/2 rows, because the window starts beyond cursor + H/2,
  // so the loop ends.
  while (!p.done && !p.rest_fits()) {
    const Window w = p.window();
    if (w.empty()) break;
    // The window is inclusive, so its exclusive end is hi + 1.
    const std::vector<Span> spans = find_text(std::uint64_t(w.lo), std::uint64_t(w.hi) + 1);
    p.place(spans);
  }
  return Pieces::from_cuts(p.cuts, p.length, !p.gutters.empty());
}

}  // namespace tovana::webtoon
