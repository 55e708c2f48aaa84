#pragma once
// The image operations that page analysis is built from: blur, chessboard morphology of masks,
// connected components, grey conversion and the dominant colour of a set of pixels.

#include "page/types.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace tovana::page {

// Separable Gaussian blur by a standard deviation sigma > 0: 2 * ceil(2 sigma) + 1 taps,
// weights proportional to exp(-i^2 / 2 sigma^2) summing to one, edge pixels repeated beyond the
// border. The 8-bit form rounds to nearest.
Grey8 gaussian_blur(const Grey8& image, float sigma);
GreyF gaussian_blur(const GreyF& image, float sigma);
// The normalised taps, centre in the middle.
std::vector<float> gaussian_taps(float sigma);

// Chessboard morphology of masks. Eroding by k keeps a set pixel only when no unset pixel lies
// within max(|dx|, |dy|) <= k; dilating by k sets every pixel within that distance of a set one.
// Pixels beyond the mask's edges count as neither, so a shape touching the edge is not eroded
// from that side.
Mask erode(const Mask& mask, std::uint32_t k);
Mask dilate(const Mask& mask, std::uint32_t k);
// Erosion, then dilation.
Mask open(const Mask& mask, std::uint32_t k);

enum class Connectivity { kFour, kEight };

// Labels of the set pixels (non-zero) of a mask: 0 for unset pixels, 1..count for the
// components, numbered in the order of each component's first pixel in a row-by-row scan.
struct Components {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> labels;
  std::uint32_t count = 0;

  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return labels[std::size_t{y} * width + x];
  }
  // Pixel count of each label; index 0 counts the unset pixels.
  std::vector<std::uint32_t> sizes() const;
};

Components label_components(const Mask& mask, Connectivity connectivity);

// 8-bit luma with the Rec. 709 weights, rounded to nearest.
Grey8 to_grey(const Rgb8& image);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The dominant colour of a set of pixels: the fullest bin of (R >> 5, G >> 5, B >> 5), then the
// most frequent exact colour in it (equal counts: the larger colour by R, then G, then B).
// Between bins of equal count the lowest bin index, (R >> 5) * 64 + (G >> 5) * 8 + (B >> 5),
// wins, so that the same pixels always give the same colour.
class ColourCounter {
 public:
  void add(Rgb c) {
    ++bins_[bin_of(c)];
    ++colours_[(std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b];
  }
  bool empty() const { return colours_.empty(); }
  // Black when nothing was added.
  Rgb dominant() const;

  static std::uint32_t bin_of(Rgb c) { return (c.r >> 5) * 64u + (c.g >> 5) * 8u + (c.b >> 5); }

 private:
  std::array<std::uint64_t, 512> bins_{};
  std::unordered_map<std::uint32_t, std::uint64_t> colours_;  // packed 0xRRGGBB -> count
};

// Sets of labels, as the outline and bubble operations collect them.
class LabelSet {
 public:
  explicit LabelSet(std::uint32_t count) : in_(std::size_t{count} + 1, 0) {}
  void insert(std::uint32_t label) { in_[label] = 1; }
  bool contains(std::uint32_t label) const { return in_[label] != 0; }

 private:
  std::vector<std::uint8_t> in_;
};

}  // namespace tovana::page
