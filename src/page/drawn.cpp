#include "page/drawn.hpp"

#include "base/panic.hpp"
#include "page/png_write.hpp"

#include <algorithm>
#include <cstring>

namespace tovana::page::drawn {

namespace {

constexpr std::uint8_t kOpaque = 249;

// How many lines to trim from one edge: the index, counted from that edge, of the first of the
// lines 0..limit that is at least half opaque; 0 when none is.
template <class Opaque>
std::uint32_t cut(std::uint32_t limit, std::uint64_t line_length, Opaque opaque_in) {
  for (std::uint32_t i = 0; i <= limit; ++i)
    if (2 * opaque_in(i) >= line_length) return i;
  return 0;
}

std::uint32_t limit_of(std::uint32_t size) {
  if (size == 0) return 0;
  const auto share = static_cast<std::uint32_t>(float(size) * 0.03f);
  return std::min(share, (size - 1) / 2);
}

}  // namespace

Rgb8 page(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  // 64-bit: width x 4 x height overflows 32 bits for pages past a gigabyte, and a wrapped size
  // would let a short buffer through.
  TOVANA_ASSERT(rgba.size() == std::uint64_t{width} * 4 * height);
  if (width == 0 || height == 0) return Rgb8(width, height);
  const auto alpha = [&](std::uint32_t x, std::uint32_t y) {
    return rgba[(std::size_t{y} * width + x) * 4 + 3];
  };
  const auto column = [&](std::uint32_t x) {
    std::uint64_t n = 0;
    for (std::uint32_t y = 0; y < height; ++y)
      n += alpha(x, y) > kOpaque;
    return n;
  };
  const auto row = [&](std::uint32_t y) {
    std::uint64_t n = 0;
    for (std::uint32_t x = 0; x < width; ++x)
      n += alpha(x, y) > kOpaque;
    return n;
  };
  const std::uint32_t fw = limit_of(width), fh = limit_of(height);
  const std::uint32_t left = cut(fw, height, column);
  const std::uint32_t right =
      cut(fw, height, [&](std::uint32_t i) { return column(width - 1 - i); });
  const std::uint32_t top = cut(fh, width, row);
  const std::uint32_t bottom = cut(fh, width, [&](std::uint32_t i) { return row(height - 1 - i); });
  // Each cut is at most (size - 1) / 2, so the kept area is never empty.
  const std::uint32_t w = width - left - right, h = height - top - bottom;
  Rgb8 out(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = rgba.data() + (std::size_t{y + top} * width + left) * 4;
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x, src += 4, dst += 3) {
      const unsigned over = 255u - src[3];
      for (int c = 0; c < 3; ++c)
        dst[c] = std::uint8_t(std::min(src[c] + over, 255u));
    }
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, PngError> png(const Rgb8& image) {
  const std::vector<std::uint8_t>& rgb = image.samples();
  bool grey = true;
  for (std::size_t i = 0; i < rgb.size() && grey; i += 3)
    grey = rgb[i] == rgb[i + 1] && rgb[i] == rgb[i + 2];
  std::vector<std::uint8_t> pixels;
  if (grey) {
    pixels.resize(rgb.size() / 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = rgb[i * 3];
  }
  auto bytes = write_png(grey ? std::span<const std::uint8_t>(pixels) : rgb, image.width(),
                         image.height(), grey ? 1 : 3);
  if (!bytes) return tl::make_unexpected(PngError{std::move(bytes).error()});
  return std::move(*bytes);
}

}  // namespace tovana::page::drawn
