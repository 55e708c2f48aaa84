/*
 * Builds the page-analysis image operations on the resize image types. Both blur overloads share
 * one float routine: a horizontal pass over an edge-padded copy of each row, then a vertical pass
 * with clamped row indices. Erosion and dilation each run a row pass and then a column pass, each
 * sliding a count of the pixels that would break the result. Components are flood-filled from an
 * explicit stack. The dominant colour is chosen by bin first, then by exact colour within that
 * bin.
 */
#include "page/imaging.hpp"

#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::page {

std::vector<float> gaussian_taps(float sigma) {
  TOVANA_ASSERT(sigma > 0);
  // The radius is ceil(2 sigma), so sigma = 1 gives radius 2 and 5 taps, and sigma = 1.5 gives
  // radius 3 and 7 taps.
  const auto radius = resize::saturating_cast<std::int32_t>(std::ceil(2.0 * sigma));
  std::vector<double> w(2 * std::size_t(radius) + 1);
  double sum = 0;
  for (std::int64_t i = -radius; i <= radius; ++i) {
    // Weights are computed and summed in double and only divided and narrowed at the end; for
    // sigma = 1 they are 1, 0.607 and 0.135 on each side, summing to about 2.484, so the centre
    // tap is about 0.403.
    w[std::size_t(i + radius)] = std::exp(-double(i) * i / (2.0 * sigma * sigma));
    sum += w[std::size_t(i + radius)];
  }
  std::vector<float> taps;
  taps.reserve(w.size());
  for (double v : w)
    taps.push_back(float(v / sum));
  return taps;
}

namespace {

// Both passes in float; the repeated edge is an index clamp.
template <typename T>
std::vector<float> blur_to_float(const resize::Image<T, 1>& image, float sigma) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const auto taps = gaussian_taps(sigma);
  const std::int64_t radius = std::int64_t(taps.size() / 2);
  // The vector constructor zero-fills across, and the += accumulation below starts from that.
  std::vector<float> across(std::size_t{w} * h);
  // Each row is widened by the repeated edge pixels first, so the taps run without index clamps
  // (and vectorise); every output still sums its taps in the same order.
  std::vector<float> padded(std::size_t(w + 2 * radius));
  for (std::uint32_t y = 0; y < h; ++y) {
    const T* in = image.row(y);
    // padded[x] holds input pixel x - radius clamped to the row, so with radius 2 the first two
    // entries repeat pixel 0 and the last two repeat pixel w - 1.
    for (std::int64_t x = 0; x < std::int64_t(padded.size()); ++x)
      padded[std::size_t(x)] = float(in[std::clamp<std::int64_t>(x - radius, 0, w - 1)]);
    float* out = across.data() + std::size_t{y} * w;
    // Output x receives taps[i] * padded[x + i], that is input pixel x + i - radius, for i from 0
    // to 2 radius; the tap loop is outermost, so the inner loop is a plain multiply-add along the
    // row.
    for (std::int64_t i = 0; i <= 2 * radius; ++i) {
      const float t = taps[std::size_t(i)];
      const float* src = padded.data() + i;
      for (std::uint32_t x = 0; x < w; ++x)
        out[x] += t * src[x];
    }
  }
  std::vector<float> down(across.size());
  // The vertical pass adds the taps in the same order, from -radius to radius, reading whole rows
  // of the horizontal result and clamping the row index instead of padding.
  for (std::int64_t y = 0; y < h; ++y) {
    float* out = down.data() + std::size_t(y) * w;
    for (std::int64_t i = -radius; i <= radius; ++i) {
      const float t = taps[std::size_t(i + radius)];
      const float* in = across.data() + std::size_t(std::clamp<std::int64_t>(y + i, 0, h - 1)) * w;
      for (std::uint32_t x = 0; x < w; ++x)
        out[x] += t * in[x];
    }
  }
  return down;
}

}  // namespace

Grey8 gaussian_blur(const Grey8& image, float sigma) {
  const auto v = blur_to_float(image, sigma);
  Grey8 out(image.width(), image.height());
  // std::round sends halves away from zero, and the clamp bounds the value to 0..255 before it is
  // narrowed.
  for (std::size_t i = 0; i < v.size(); ++i)
    out.samples()[i] =
        std::uint8_t(std::clamp(resize::saturating_cast<int>(std::round(v[i])), 0, 255));
  return out;
}

GreyF gaussian_blur(const GreyF& image, float sigma) {
  return GreyF(image.width(), image.height(), blur_to_float(image, sigma));
}

namespace {

// A square min (erosion) or max (dilation) filter as two passes of a window of 2k + 1 pixels,
// each counting the pixels that would break the result: 0s for erosion, set pixels for
// dilation. The counts slide along, so the cost does not depend on k. Pixels beyond the edges
// are not counted, so they are neither set nor unset.
template <bool kErode>
bool breaks(std::uint8_t v) {
  // For erosion an unset pixel breaks the result; for dilation a set pixel does.
  return kErode ? v == 0 : v != 0;
}

template <bool kErode>
bool result(std::uint8_t v, std::uint32_t hits) {
  // Erosion keeps a pixel only when it is set and its window holds no unset pixel; dilation sets
  // it when the window holds any set pixel.
  return kErode ? v != 0 && hits == 0 : hits != 0;
}

template <bool kErode>
Mask across_rows(const Mask& in, std::uint32_t k) {
  const std::uint32_t w = in.width();
  Mask out(w, in.height());
  for (std::uint32_t y = 0; y < in.height(); ++y) {
    const std::uint8_t* src = in.row(y);
    std::uint8_t* dst = out.row(y);
    std::uint32_t hits = 0;
    // hits starts with pixels 0..k, the window of x = 0 clipped to the row; the 64-bit sum keeps k
    // + 1 from wrapping when k is near the 32-bit maximum.
    const std::uint32_t first = std::uint32_t(std::min<std::uint64_t>(std::uint64_t{k} + 1, w));
    for (std::uint32_t x = 0; x < first; ++x)
      hits += breaks<kErode>(src[x]);
    for (std::uint32_t x = 0; x < w; ++x) {
      dst[x] = result<kErode>(src[x], hits) ? 255 : 0;
      // After x is written, pixel x - k leaves and pixel x + k + 1 enters, giving the window of x
      // + 1; with k = 1 and w = 5, x = 0 only adds pixel 2, and x = 1 drops pixel 0 and adds pixel
      // 3.
      if (x >= k) hits -= breaks<kErode>(src[x - k]);
      if (std::uint64_t{x} + k + 1 < w) hits += breaks<kErode>(src[x + k + 1]);
    }
  }
  return out;
}

template <bool kErode>
Mask down_columns(const Mask& in, std::uint32_t k) {
  const std::uint32_t w = in.width();
  const std::uint32_t h = in.height();
  Mask out(w, h);
  // There is one running count per column, updated a whole row at a time, so the column pass still
  // reads the mask row by row.
  std::vector<std::uint32_t> hits(w, 0);
  const auto add = [&](std::uint32_t row, bool plus) {
    const std::uint8_t* src = in.row(row);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t b = breaks<kErode>(src[x]);
      // The subtraction stays in range because a row is only removed after it was added with the
      // same counts.
      hits[x] = plus ? hits[x] + b : hits[x] - b;
    }
  };
  const std::uint32_t first = std::uint32_t(std::min<std::uint64_t>(std::uint64_t{k} + 1, h));
  for (std::uint32_t y = 0; y < first; ++y)
    add(y, true);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = in.row(y);
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x)
      dst[x] = result<kErode>(src[x], hits[x]) ? 255 : 0;
    if (y >= k) add(y - k, false);
    if (std::uint64_t{y} + k + 1 < h) add(y + k + 1, true);
  }
  return out;
}

}  // namespace

Mask erode(const Mask& mask, std::uint32_t k) {
  // A k of 0 or an empty mask gives an unchanged copy.
  if (k == 0 || mask.empty()) return mask;
  // The clipped square window of side 2k + 1 is a row interval times a column interval, so eroding
  // the row result down the columns equals the square erosion, edges included.
  return down_columns<true>(across_rows<true>(mask, k), k);
}

Mask dilate(const Mask& mask, std::uint32_t k) {
  if (k == 0 || mask.empty()) return mask;
  return down_columns<false>(across_rows<false>(mask, k), k);
}

Mask open(const Mask& mask, std::uint32_t k) {
  // A set region that erosion removes completely does not come back; whatever survives is grown
  // again by the same k.
  return dilate(erode(mask, k), k);
}

std::vector<std::uint32_t> Components::sizes() const {
  // There is one slot per label plus slot 0, so each label indexes the vector directly.
  std::vector<std::uint32_t> s(std::size_t{count} + 1, 0);
  for (std::uint32_t l : labels)
    ++s[l];
  return s;
}

Components label_components(const Mask& mask, Connectivity connectivity) {
  Components c;
  c.width = mask.width();
  c.height = mask.height();
  c.labels.assign(std::size_t{c.width} * c.height, 0);
  const std::int64_t w = c.width;
  const std::int64_t h = c.height;
  // The first four offsets are the edge neighbours and the last four the diagonals, so
  // four-connectivity uses only the first half of the table.
  static constexpr int kDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  static constexpr int kDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  const int neighbours = connectivity == Connectivity::kFour ? 4 : 8;
  const std::uint8_t* px = mask.samples().data();
  std::uint32_t* labels = c.labels.data();
  struct At {
    std::int64_t x, y;
  };
  std::vector<At> stack;
  for (std::int64_t y0 = 0; y0 < h; ++y0) {
    for (std::int64_t x0 = 0; x0 < w; ++x0) {
      const std::int64_t start = y0 * w + x0;
      // Only set pixels not yet labelled start a component, so labels follow the scan order of
      // each component's first pixel.
      if (px[start] == 0 || labels[start] != 0) continue;
      const std::uint32_t label = ++c.count;
      // Pixels are labelled when pushed rather than when popped, so each pixel enters the stack at
      // most once; the explicit stack keeps the depth of large components off the call stack.
      labels[start] = label;
      stack.push_back({x0, y0});
      while (!stack.empty()) {
        const At p = stack.back();
        stack.pop_back();
        for (int n = 0; n < neighbours; ++n) {
          const std::int64_t nx = p.x + kDx[n];
          const std::int64_t ny = p.y + kDy[n];
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::int64_t q = ny * w + nx;
          if (px[q] == 0 || labels[q] != 0) continue;
          labels[q] = label;
          stack.push_back({nx, ny});
        }
      }
    }
  }
  return c;
}

Grey8 to_grey(const Rgb8& image) {
  Grey8 out(image.width(), image.height());
  const std::uint8_t* in = image.samples().data();
  // Adding 5000 before the division rounds halves up; pure red (255, 0, 0) gives (542130 + 5000) /
  // 10000 = 54, and the largest sum, 2555000, fits easily in 32 bits.
  for (std::uint8_t& g : out.samples()) {
    // Rec. 709 weights scaled by 10000; they sum to 10000, so greys map to themselves.
    g = std::uint8_t((2126u * in[0] + 7152u * in[1] + 722u * in[2] + 5000u) / 10000u);
    in += 3;
  }
  return out;
}

Rgb ColourCounter::dominant() const {
  std::uint32_t best_bin = 0;
  // The strict > keeps the lowest bin index among bins of equal count; with nothing added every
  // bin is 0, and bin 0 wins.
  for (std::uint32_t b = 1; b < bins_.size(); ++b)
    if (bins_[b] > bins_[best_bin]) best_bin = b;
  std::uint32_t best = 0;
  std::uint64_t best_count = 0;
  // The map's iteration order does not matter, because count and then packed value order every
  // candidate; comparing packed 0xRRGGBB values compares R, then G, then B.
  for (const auto& [colour, count] : colours_) {
    const Rgb c{std::uint8_t(colour >> 16), std::uint8_t(colour >> 8), std::uint8_t(colour)};
    if (bin_of(c) != best_bin) continue;
    if (count > best_count || (count == best_count && colour > best)) {
      best = colour;
      best_count = count;
    }
  }
  // When no colour matched, which happens only when nothing was added, best stays 0 and black is
  // returned.
  return {std::uint8_t(best >> 16), std::uint8_t(best >> 8), std::uint8_t(best)};
}

}  // namespace tovana::page
