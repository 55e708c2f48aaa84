#pragma once
// Conversions from floating point to integers. A float outside the target's range makes a plain
// cast undefined behaviour, and page coordinates come from models and the online service, so
// every conversion of a computed float to an integer goes through saturating_cast: it truncates
// toward zero, clamps to the target's range and turns NaN into 0. Rounding conversions round
// first and then saturate.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace tovana::resize {

template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) {
  if (v != v) return 0;
  // 2^digits is a power of two and therefore exact in every floating type.
  constexpr F kLimit = static_cast<F>(std::uint64_t{1} << (std::numeric_limits<I>::digits - 1)) * 2;
  if constexpr (std::is_signed_v<I>) {
    if (v < -kLimit) return std::numeric_limits<I>::min();
  } else {
    if (v < 0) return 0;
  }
  if (v >= kLimit) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Round to nearest, halves to even, independent of the floating-point environment.
template <std::floating_point F>
F round_half_even(F v) {
  F r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) == F(0.5)) r = F(2) * std::round(v / F(2));
  return r;
}

}  // namespace tovana::resize
