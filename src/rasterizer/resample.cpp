/*
 * Resizes an 8-bit RGBA image in one call. Nearest neighbour copies the source pixel under each
 * output pixel's centre. The other filters build a tap table for each axis with taps. Each needed
 * source row is filtered across into a float ring, ring rows are summed down into each output row,
 * and the result is rounded with to_byte. All checks on the input run before the output is
 * allocated, and failures return a message.
 */
#include "rasterizer/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovana::rasterizer {

namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // Guards the 0/0 at the centre; the limit of sin(πx)/(πx) there is 1.
  if (x == 0) return 1;
  const double px = kPi * x;
  return std::sin(px) / px;
}

double kernel(std::uint8_t filter, double x) {
  x = std::abs(x);
  switch (filter) {
    case kFilterTriangle:
      return x < 1 ? 1 - x : 0;
    case kFilterCatmullRom:
      // Catmull-Rom as a cubic with a = -0.5: it is 1 at 0 and 0 at 1 and 2, with a negative lobe
      // between 1 and 2.
      if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
      if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
      return 0;
    case kFilterGaussian:
      // A Gaussian with sigma 0.5, cut at 3; the constant factor cancels when taps normalises the
      // weights.
      return x < 3 ? std::exp(-2 * x * x) * std::sqrt(2 / kPi) : 0;
    case kFilterLanczos3:
      return x < 3 ? sinc(x) * sinc(x / 3) : 0;
  }
  // Unknown numbers weigh nothing; resample_rgba8 rejects them before taps is built.
  return 0;
}

double radius(std::uint8_t filter) {
  switch (filter) {
    case kFilterTriangle:
      return 1;
    case kFilterCatmullRom:
      return 2;
    default:
      // Gaussian and Lanczos3; the nearest filter never asks for a radius.
      return 3;
  }
}

// For each output position, the first source index and the normalised weights of its taps.
struct Taps {
  // May be negative or past the last source index near the edges; callers clamp each tap into the
  // image, which repeats the edge pixels.
  std::vector<std::int64_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights from offset[i]
  // Index into weights where output i's taps start.
  std::vector<std::size_t> offset;
};

Taps taps(std::uint8_t filter, std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = double(src) / dst;
  // When shrinking, the kernel is stretched by the scale so each output pixel averages all the
  // source pixels it covers; when enlarging it keeps its own width.
  const double widen = std::max(scale, 1.0);
  const double support = radius(filter) * widen;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Maps output pixel centres to source coordinates. For a triangle from 4 to 2: scale 2,
    // support 2, and output 0 centres at 0.5. Its taps -1 to 2 weigh 0.25, 0.75, 0.75 and 0.25,
    // which normalise to 0.125, 0.375, 0.375 and 0.125.
    const double centre = (i + 0.5) * scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::ceil(centre - support));
    const auto hi = static_cast<std::int64_t>(std::floor(centre + support));
    t.first.push_back(lo);
    t.offset.push_back(t.weights.size());
    double sum = 0;
    const std::size_t start = t.weights.size();
    for (std::int64_t k = lo; k <= hi; ++k) {
      const double w = kernel(filter, (double(k) - centre) / widen);
      t.weights.push_back(float(w));
      sum += w;
    }
    // Normalising makes the weights sum to 1 so a flat image stays flat; a zero sum leaves the
    // weights as they are instead of dividing by zero.
    if (sum != 0) {
      for (std::size_t k = start; k < t.weights.size(); ++k)
        t.weights[k] = float(t.weights[k] / sum);
    }
    t.count.push_back(static_cast<std::uint32_t>(t.weights.size() - start));
  }
  return t;
}

std::uint8_t to_byte(float v) {
  // NaN and negatives become 0; other values round half up and saturate at 255.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> resample_rgba8(
    std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
    std::uint32_t dh, std::uint8_t filter) {
  if (filter > kFilterLanczos3) {
    return tl::make_unexpected(fmt::format("there is no resampling filter {}", filter));
  }
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) {
    return tl::make_unexpected(std::string("an image has no pixels"));
  }
  // The product is taken in size_t so large 32-bit sizes do not wrap before the comparison.
  if (pixels.size() < std::size_t{sw} * sh * 4) {
    return tl::make_unexpected(std::string("the source pixels are truncated"));
  }
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  if (filter == kFilterNearest) {
    for (std::uint32_t y = 0; y < dh; ++y) {
      // Picks the source row under the output row's centre in integers as (2y+1)·sh/(2dh). For
      // example, sh 3 and dh 2 give rows 0 and 2. 64 bits keep the product from overflowing.
      const auto sy = std::min<std::uint64_t>(
          sh - 1, (std::uint64_t{y} * 2 + 1) * sh / (2 * std::uint64_t{dh}));
      for (std::uint32_t x = 0; x < dw; ++x) {
        const auto sx = std::min<std::uint64_t>(
            sw - 1, (std::uint64_t{x} * 2 + 1) * sw / (2 * std::uint64_t{dw}));
        std::copy_n(pixels.data() + (sy * sw + sx) * 4, 4,
                    out.data() + (std::size_t{y} * dw + x) * 4);
      }
    }
    return out;
  }

  const Taps across = taps(filter, sw, dw);
  const Taps down = taps(filter, sh, dh);
  // Rows filtered across, kept in a ring while output rows need them.
  std::uint32_t window = 1;
  // The ring holds as many rows as the widest vertical tap set. One output row's taps are
  // consecutive rows, so they land in distinct slots and none is evicted while that row is summed.
  for (auto c : down.count)
    window = std::max(window, c);
  std::vector<std::vector<float>> ring(window, std::vector<float>(std::size_t{dw} * 4));
  // -1 marks a slot as empty, since every source row is at least 0.
  std::vector<std::int64_t> held(window, -1);
  auto row_across = [&](std::int64_t sy) -> const std::vector<float>& {
    const auto slot = static_cast<std::size_t>(sy % window);
    // Consecutive output rows share most of their taps, so a source row is usually filtered across
    // only once.
    if (held[slot] == sy) return ring[slot];
    const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(sy) * sw * 4;
    float* o = ring[slot].data();
    for (std::uint32_t x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = across.weights.data() + across.offset[x];
      for (std::uint32_t k = 0; k < across.count[x]; ++k) {
        const auto sx = std::clamp<std::int64_t>(across.first[x] + k, 0, std::int64_t{sw} - 1);
        const std::uint8_t* p = src + sx * 4;
        for (int ch = 0; ch < 4; ++ch)
          acc[ch] += w[k] * p[ch];
      }
      std::copy_n(acc, 4, o + std::size_t{x} * 4);
    }
    held[slot] = sy;
    return ring[slot];
  };
  std::vector<float> acc(std::size_t{dw} * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      // Clamping repeats the first and last rows for taps beyond the edges.
      const auto sy = std::clamp<std::int64_t>(down.first[y] + k, 0, std::int64_t{sh} - 1);
      const std::vector<float>& row = row_across(sy);
      for (std::size_t i = 0; i < acc.size(); ++i)
        acc[i] += w[k] * row[i];
    }
    std::uint8_t* o = out.data() + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint8_t a = to_byte(acc[x * 4 + 3]);
      for (int ch = 0; ch < 3; ++ch)
        o[x * 4 + ch] = std::min(to_byte(acc[x * 4 + ch]), a);
      o[x * 4 + 3] = a;
    }
  }
  return out;
}

}  // namespace tovana::rasterizer
