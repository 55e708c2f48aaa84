#pragma once
// Where a webtoon strip (slices stacked into one tall image of one width) is cut into pages:
// preferably in the middle of the plain gutters between scenes, about three strip widths apart,
// and, where no gutter serves, at the quietest rows of a window, away from text.
//
// A row's share is the fraction of its pixels that have the row's typical colour (within 16 per
// channel of the channel medians of every eighth pixel); its cost is 1 - share. A gutter row has
// a share of at least 0.995, and a gutter run is at least 1% of the width tall. The target page
// height H is three widths; a page cut by content is more than H/2 and at most 3H/2 rows tall and
// leaves at least H/2 rows below it.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::webtoon {

// Rows start to end, end exclusive.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The cut of a strip.
struct Pieces {
  // Cover [0, length) in order without gaps.
  std::vector<Span> spans;
  // Whether the strip had any gutter run.
  bool gutters = false;

  // The boundaries 0, the cuts, length: each neighbouring pair is one span.
  static Pieces from_cuts(std::span<const std::uint64_t> cuts, std::uint64_t length, bool gutters);
};

// The rows of the window that a cut by content is chosen from, inclusive; empty when hi < lo.
struct Window {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  bool empty() const { return hi < lo; }
};

// A cutting plan that still needs cuts chosen by content.
struct NoGutter {
  std::vector<double> costs;
  std::vector<std::uint64_t> cuts;
  // Middles of the gutter runs, in strip order.
  std::vector<std::uint64_t> gutters;
  std::uint64_t length = 0;
  double target = 0;
  // The last cut, 0 at the start.
  std::uint64_t cursor = 0;
  bool done = false;

  // The plan over gutter runs (start, end exclusive) with its first gutter cuts placed.
  static NoGutter with_gutters(std::uint64_t length, std::vector<double> costs,
                               std::span<const Span> runs, double target);
  // Cuts at gutter middles as long as they fit.
  void advance();
  // One cut by content in the current window, kept 8 rows above and 9 below each protected span
  // (start, end exclusive), then advance().
  void place(std::span<const Span> protected_spans);

  Window window() const;
  // Whether what is left below the cursor fits into one page.
  bool rest_fits() const { return target >= double(length - cursor); }
};

// One share per complete row of `pixels` (rows of width pixels of `channels` bytes, without gaps);
// the first three channels are compared. A width or channel count of 0 gives no rows.
std::vector<double> row_shares(std::span<const std::uint8_t> pixels, std::uint32_t width,
                               std::uint32_t channels);

// The cuts at gutters, or the plan that still needs cuts by content.
std::variant<Pieces, NoGutter> plan(std::uint32_t width, std::span<const double> shares);

// Asked for the protected spans (the rows where text lies) of a window of rows [first, end); the
// spans may come in any order and may reach outside the window.
using FindText = std::function<std::vector<Span>(std::uint64_t first, std::uint64_t end)>;

// The whole cut: gutter cuts, then cuts by content for what the gutters leave.
Pieces pieces(std::uint32_t width, std::span<const double> shares, const FindText& find_text);

}  // namespace tovana::webtoon
