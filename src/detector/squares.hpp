#pragma once
// The two model inputs made from one page: the page in 8-bit RGB stretched (aspect ratio not
// kept) to 1280 x 1280 for the general model and to 640 x 640 for the comic model, each with the
// bilinear resize straight from the one RGB copy.

#include "resize/image.hpp"

#include <cstdint>

namespace tovana::detector {

inline constexpr std::uint32_t kGeneralSize = 1280;
inline constexpr std::uint32_t kComicSize = 640;

// Any layout to 8-bit RGB: grey is repeated into the three channels, alpha is dropped (not
// composited), 16-bit samples are rounded to the nearest 8-bit value ((v + 128) / 257) and
// float samples are clamped to 0..1 and rounded (NaN becomes 0).
resize::Rgb8 to_rgb8(const resize::AnyImage& image);

struct Squares {
  resize::Rgb8 general;  // kGeneralSize a side
  resize::Rgb8 comic;    // kComicSize a side

  Squares(resize::Rgb8 general, resize::Rgb8 comic)
      : general(std::move(general)), comic(std::move(comic)) {}

  // An RGB page is resized as it is, without a copy.
  static Squares of(const resize::AnyImage& image);
  static Squares of(const resize::Rgb8& image);
};

}  // namespace tovana::detector
