#pragma once
// Premultiplied source-over of 8-bit RGBA pixels, shared by the CPU backend's quad program and
// the vector renderer: each channel becomes min(255, s + round(d × (255 − source alpha) ÷ 255)).
// The vector paths work on four pixels at a time in the compilers' portable vector types (SSE2
// on x86-64, SIMD or scalar code in WebAssembly) with the very integer arithmetic of the scalar
// form, so both give the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovana::rasterizer::blend {

// round(x / 255) for x in 0 through 65535.
inline std::uint32_t div255(std::uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

#if defined(__GNUC__)
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));

inline U16x8 over_lanes(U16x8 s, U16x8 o) {
  const U16x8 keep = 255 - __builtin_shufflevector(s, s, 3, 3, 3, 3, 7, 7, 7, 7);
  U16x8 x = o * keep + 128;
  x = (x + (x >> 8)) >> 8;
  const U16x8 r = s + x;  // at most 510
  return (r | (0 - (r >> 8))) & 255;
}

inline U8x16 over4(U8x16 s, U8x16 o) {
  const auto widen_low = [](U8x16 v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7), U16x8);
  };
  const auto widen_high = [](U8x16 v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15),
                                   U16x8);
  };
  const U8x8 low = __builtin_convertvector(over_lanes(widen_low(s), widen_low(o)), U8x8);
  const U8x8 high = __builtin_convertvector(over_lanes(widen_high(s), widen_high(o)), U8x8);
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#endif

// Premultiplied source-over of `texels` source texels onto as many target pixels, each channel
// min(255, s + round(o × (255 − source alpha) ÷ 255)). Fully transparent texels leave the pixel
// as it is and opaque ones replace it; runs of four of either are passed over or copied whole.
inline void blend_span(const std::uint8_t* s, std::uint8_t* o, std::size_t texels) {
  std::size_t i = 0;
#if defined(__GNUC__)
  for (; i + 4 <= texels; i += 4) {
    const std::uint8_t* sp = s + i * 4;
    std::uint8_t* op = o + i * 4;
    std::uint64_t halves[2];
    std::memcpy(halves, sp, 16);
    if ((halves[0] | halves[1]) == 0) continue;
    if ((sp[3] & sp[7] & sp[11] & sp[15]) == 255) {
      std::memcpy(op, sp, 16);
      continue;
    }
    U8x16 sv, ov;
    std::memcpy(&sv, sp, 16);
    std::memcpy(&ov, op, 16);
    const U8x16 r = over4(sv, ov);
    std::memcpy(op, &r, 16);
  }
#endif
  for (; i < texels; ++i) {
    const std::uint8_t* sp = s + i * 4;
    std::uint8_t* op = o + i * 4;
    const std::uint32_t keep = 255u - sp[3];
    for (std::size_t k = 0; k < 4; ++k)
      op[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sp[k] + div255(op[k] * keep)));
  }
}

#if defined(__GNUC__)
// Source-over of one colour (premultiplied, channels at most 255) at four coverages, each the
// colour scaled by round(c × coverage ÷ 255), onto four pixels.
inline U8x16 over4_coverage(U16x8 colour, const std::uint16_t* coverage, U8x16 o) {
  const auto half = [&](int i, U16x8 d) {
    const U16x8 cv = {coverage[i],     coverage[i],     coverage[i],     coverage[i],
                      coverage[i + 1], coverage[i + 1], coverage[i + 1], coverage[i + 1]};
    U16x8 s = colour * cv + 128;
    s = (s + (s >> 8)) >> 8;
    return over_lanes(s, d);
  };
  const U16x8 dl =
      __builtin_convertvector(__builtin_shufflevector(o, o, 0, 1, 2, 3, 4, 5, 6, 7), U16x8);
  const U16x8 dh =
      __builtin_convertvector(__builtin_shufflevector(o, o, 8, 9, 10, 11, 12, 13, 14, 15), U16x8);
  const U8x8 low = __builtin_convertvector(half(0, dl), U8x8);
  const U8x8 high = __builtin_convertvector(half(2, dh), U8x8);
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#endif

// Source-over of the colour (r, g, b, a premultiplied) at coverage[i] ÷ 255 onto pixel i of
// `pixels`. A coverage of 0 leaves its pixel as it is, and four of them in a row are passed over
// without reading the pixels. `clear`, when given, tells for pixel i (through clear[(first + i)
// / 16]) whether it is known to be (0, 0, 0, 0): over those the blend is the scaled colour
// itself, written without reading what was there.
inline void over_coverage_span(std::uint8_t* pixels, const std::uint16_t* coverage,
                               std::size_t count, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                               std::uint32_t a, const std::uint8_t* clear = nullptr,
                               std::size_t first = 0) {
  std::size_t i = 0;
#if defined(__GNUC__)
  const U16x8 colour = {std::uint16_t(r), std::uint16_t(g), std::uint16_t(b), std::uint16_t(a),
                        std::uint16_t(r), std::uint16_t(g), std::uint16_t(b), std::uint16_t(a)};
  for (; i + 4 <= count; i += 4) {
    if ((coverage[i] | coverage[i + 1] | coverage[i + 2] | coverage[i + 3]) == 0) continue;
    U8x16 o{};
    if (!clear || !clear[(first + i) / 16] || !clear[(first + i + 3) / 16]) {
      std::memcpy(&o, pixels + i * 4, 16);
    }
    const U8x16 out = over4_coverage(colour, coverage + i, o);
    std::memcpy(pixels + i * 4, &out, 16);
  }
#else
  (void)clear, (void)first;
#endif
  for (; i < count; ++i) {
    const std::uint32_t cv = coverage[i];
    if (cv == 0) continue;
    std::uint8_t* d = pixels + i * 4;
    const std::uint32_t s[4] = {div255(r * cv), div255(g * cv), div255(b * cv), div255(a * cv)};
    const std::uint32_t keep = 255 - s[3];
    for (int k = 0; k < 4; ++k)
      d[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s[k] + div255(d[k] * keep)));
  }
}

}  // namespace tovana::rasterizer::blend
