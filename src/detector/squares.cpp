/*
 * Converts a decoded page of any sample layout to 8-bit RGB and builds the two square model inputs
 * from it. to_rgb8 dispatches on the variant to a per-type convert, which walks the pixels with a
 * stride of C samples and maps each one through to_byte. Squares::of then resizes that one RGB
 * copy to both side lengths, and skips the conversion when the page is already RGB.
 */
#include "detector/squares.hpp"

#include "resize/bilinear.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

namespace tovana::detector {

namespace {

// The arithmetic is chosen at compile time by sample type, and 8-bit samples pass through
// unchanged.
template <class T>
std::uint8_t to_byte(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    // Widening to 32 bits keeps 65535 + 128 from wrapping: 65663 / 257 = 255, while 128 + 128 =
    // 256 gives 0 and 129 + 128 = 257 gives 1.
    return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
  } else {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= 1) return 255;
    // 0.2 * 255 = 51 exactly, and 0.5 * 255 = 127.5 rounds away from zero to 128.
    return static_cast<std::uint8_t>(std::round(v * 255.0f));
  }
}

template <class T, unsigned C>
resize::Rgb8 convert(const resize::Image<T, C>& image) {
  resize::Rgb8 out(image.width(), image.height());
  const T* in = image.samples().data();
  std::uint8_t* o = out.samples().data();
  const std::size_t pixels = std::size_t{image.width()} * image.height();
  for (std::size_t p = 0; p < pixels; ++p, in += C, o += 3) {
    // With one or two channels (grey, or grey with alpha), the first sample fills all three
    // outputs. The stride of C skips the alpha sample, and in a four-channel image it skips the
    // fourth sample.
    if constexpr (C < 3) {
      o[0] = o[1] = o[2] = to_byte(in[0]);
    } else {
      o[0] = to_byte(in[0]);
      o[1] = to_byte(in[1]);
      o[2] = to_byte(in[2]);
    }
  }
  return out;
}

}  // namespace

resize::Rgb8 to_rgb8(const resize::AnyImage& image) {
  return std::visit([](const auto& i) { return convert(i); }, image);
}

Squares Squares::of(const resize::Rgb8& image) {
  return Squares(resize::resize_bilinear(image, kGeneralSize, kGeneralSize),
                 resize::resize_bilinear(image, kComicSize, kComicSize));
}

Squares Squares::of(const resize::AnyImage& image) {
  if (const auto* rgb = std::get_if<resize::Rgb8>(&image)) return of(*rgb);
  return of(to_rgb8(image));
}

}  // namespace tovana::detector
