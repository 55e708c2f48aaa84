#pragma once
// The bilinear resize that turns a page into the square input of the text detector (the aspect
// ratio is not kept). The triangle filter widens when it shrinks, so that a reduction averages
// every source pixel instead of skipping some. Weights are fixed point with 22 fractional bits,
// computed once per axis; the pixel loops are integer multiply-adds.

#include "resize/image.hpp"

#include <cstdint>
#include <vector>

namespace tovana::resize {

inline constexpr int kWeightBits = 22;

// The source samples that make one output sample along an axis: weights[i] belongs to source
// index start + i. An output index that no source index reaches has no weights.
struct Span {
  std::uint32_t start = 0;
  std::vector<std::int32_t> weights;
};

// One span per output index, for a source length n and a target length t (t > 0).
std::vector<Span> bilinear_spans(std::uint32_t n, std::uint32_t t);

// Scales an RGB image to width x height. An output size of 0 in either direction gives an empty
// image; the same size gives a copy.
Rgb8 resize_bilinear(const Rgb8& source, std::uint32_t width, std::uint32_t height);

// The row loops use AVX2 where the processor has it. Tests turn that off to check the portable
// loops on machines that would never take them; both give byte-identical output.
void set_vector_kernels_for_testing(bool enabled);

}  // namespace tovana::resize
