#pragma once
// Operations on the six-coefficient affine of the prepared model.

#include "rasterizer/prepared.hpp"

namespace tovana::rasterizer {

// outer × inner: maps by inner first, then by outer.
inline Affine compose(const Affine& outer, const Affine& inner) {
  const auto& [a, b, c, d, e, f] = outer;
  const auto& [ia, ib, ic, id, ie, iff] = inner;
  return {a * ia + c * ib, b * ia + d * ib,      a * ic + c * id,
          b * ic + d * id, a * ie + c * iff + e, b * ie + d * iff + f};
}

inline Point apply(const Affine& m, double x, double y) {
  return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

inline Affine translation(double x, double y) {
  return {1, 0, 0, 1, x, y};
}
inline Affine scaling(double x, double y) {
  return {x, 0, 0, y, 0, 0};
}

}  // namespace tovana::rasterizer
