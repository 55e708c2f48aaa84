#pragma once
// In-memory images shared by the resampling and page-analysis code: a width, a height and the
// samples row after row without gaps, the channels of a pixel next to each other.
//
//   Rgb8       8-bit R, G, B (the page images)
//   Grey8      8-bit grey; as a mask 0 is unset and 255 set
//   GreyF      single-precision grey
//   AnyImage   any of grey, grey + alpha, RGB and RGBA at 8, 16 or 32-bit float per sample,
//              for the callers that must hand back an image in the layout they were given

#include "base/panic.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace tovana::resize {

template <typename T, unsigned Channels>
class Image {
 public:
  using Sample = T;
  static constexpr unsigned kChannels = Channels;

  Image() = default;
  // Every sample starts at zero (black, or an unset mask).
  Image(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), samples_(sample_count(width, height)) {}
  Image(std::uint32_t width, std::uint32_t height, std::vector<T> samples)
      : width_(width), height_(height), samples_(std::move(samples)) {
    TOVANA_ASSERT(samples_.size() == sample_count(width, height));
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  // Samples per row.
  std::size_t stride() const { return std::size_t{width_} * Channels; }

  const std::vector<T>& samples() const { return samples_; }
  std::vector<T>& samples() { return samples_; }
  T* row(std::uint32_t y) { return samples_.data() + y * stride(); }
  const T* row(std::uint32_t y) const { return samples_.data() + y * stride(); }
  T& at(std::uint32_t x, std::uint32_t y, unsigned c = 0) {
    return samples_[y * stride() + std::size_t{x} * Channels + c];
  }
  const T& at(std::uint32_t x, std::uint32_t y, unsigned c = 0) const {
    return samples_[y * stride() + std::size_t{x} * Channels + c];
  }

  friend bool operator==(const Image&, const Image&) = default;

 private:
  static std::size_t sample_count(std::uint32_t w, std::uint32_t h) {
    return std::size_t{w} * h * Channels;
  }

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<T> samples_;
};

using Rgb8 = Image<std::uint8_t, 3>;
using Grey8 = Image<std::uint8_t, 1>;
using GreyF = Image<float, 1>;

using AnyImage =
    std::variant<Image<std::uint8_t, 1>, Image<std::uint8_t, 2>, Image<std::uint8_t, 3>,
                 Image<std::uint8_t, 4>, Image<std::uint16_t, 1>, Image<std::uint16_t, 2>,
                 Image<std::uint16_t, 3>, Image<std::uint16_t, 4>, Image<float, 1>, Image<float, 2>,
                 Image<float, 3>, Image<float, 4>>;

inline std::uint32_t width_of(const AnyImage& image) {
  return std::visit([](const auto& i) { return i.width(); }, image);
}
inline std::uint32_t height_of(const AnyImage& image) {
  return std::visit([](const auto& i) { return i.height(); }, image);
}

}  // namespace tovana::resize
