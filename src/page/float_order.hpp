#pragma once
// Sort keys for floats in the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN), so
// that sorts of boxes are deterministic whatever the coordinates.

#include <bit>
#include <cstdint>

namespace tovana::page {

constexpr std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ std::int32_t(std::uint32_t(bits >> 31) >> 1);
}

}  // namespace tovana::page
