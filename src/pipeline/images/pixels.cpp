/*
 * Converts a decoded image of any sample type and channel count into 8-bit RGBA, RGB or grey. When
 * the image already has the target layout, each converter returns a copy of it. Otherwise it
 * allocates the target and walks every pixel through each_pixel. That helper resolves the variant
 * to its concrete image type, brings each sample to 8 bits with eight and expands the pixel to r,
 * g, b, a. The converter's lambda then stores only the channels its layout keeps.
 */
#include "pipeline/images/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tovana::pipeline::pixels {
namespace {

// Brings one sample to 8 bits. A 16-bit value of 32896 gives (32896 * 255 + 32767) / 65535 = 128
// because the half divisor is added before the division. A float is clamped to 0..1 first, a NaN
// reads as 0, and 0.5 becomes lround(127.5) = 128.
template <class T>
std::uint8_t eight(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    // The largest product, 65535 * 255 + 32767, still fits in unsigned, so the scaling cannot
    // wrap.
    return static_cast<std::uint8_t>((unsigned{v} * 255u + 32767u) / 65535u);
  } else {
    const float c = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
    return static_cast<std::uint8_t>(std::lround(c * 255.0F));
  }
}

// Calls put(index, r, g, b, a) for every pixel.
template <class Put>
void each_pixel(const resize::AnyImage& image, Put put) {
  std::visit(
      [&](const auto& img) {
        using Img = std::decay_t<decltype(img)>;
        // One channel is grey and opaque, two are grey plus alpha, three are RGB and opaque, and
        // four carry their own alpha.
        constexpr unsigned n = Img::kChannels;
        const auto& s = img.samples();
        // Samples are interleaved, so pixel i starts at sample i * n.
        const std::size_t count = std::size_t{img.width()} * img.height();
        for (std::size_t i = 0; i < count; ++i) {
          const auto* p = s.data() + i * n;
          if constexpr (n == 1) {
            const std::uint8_t v = eight(p[0]);
            put(i, v, v, v, std::uint8_t{255});
          } else if constexpr (n == 2) {
            const std::uint8_t v = eight(p[0]);
            put(i, v, v, v, eight(p[1]));
          } else if constexpr (n == 3) {
            put(i, eight(p[0]), eight(p[1]), eight(p[2]), std::uint8_t{255});
          } else {
            put(i, eight(p[0]), eight(p[1]), eight(p[2]), eight(p[3]));
          }
        }
      },
      image);
}

}  // namespace

Rgba8 to_rgba8(const resize::AnyImage& image) {
  if (const auto* same = std::get_if<Rgba8>(&image)) return *same;
  Rgba8 out(resize::width_of(image), resize::height_of(image));
  std::uint8_t* d = out.samples().data();
  each_pixel(image,
             [d](std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
               d[i * 4] = r;
               d[i * 4 + 1] = g;
               d[i * 4 + 2] = b;
               d[i * 4 + 3] = a;
             });
  return out;
}

resize::Rgb8 to_rgb8(const resize::AnyImage& image) {
  if (const auto* same = std::get_if<resize::Rgb8>(&image)) return *same;
  resize::Rgb8 out(resize::width_of(image), resize::height_of(image));
  std::uint8_t* d = out.samples().data();
  each_pixel(image,
             [d](std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
               d[i * 3] = r;
               d[i * 3 + 1] = g;
               d[i * 3 + 2] = b;
             });
  return out;
}

resize::Grey8 to_grey8(const resize::AnyImage& image) {
  if (const auto* same = std::get_if<resize::Grey8>(&image)) return *same;
  resize::Grey8 out(resize::width_of(image), resize::height_of(image));
  std::uint8_t* d = out.samples().data();
  each_pixel(image, [d](std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t) { d[i] = luma(r, g, b); });
  return out;
}

}  // namespace tovana::pipeline::pixels
