// The resampler as it was first written, two plain passes through a float image of the whole
// intermediate size: the faster resampler must give the very same bytes.
#pragma once

#include "resize/convert.hpp"
#include "resize/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tovana::resize::reference {

using resize::saturating_cast;

namespace {

// Half-width of each filter in source pixels at scale one; taps_for multiplies it by the reduction
// factor when shrinking.
double support_of(Filter f) {
  switch (f) {
    case Filter::kNearest:
      return 0.5;
    case Filter::kTriangle:
      return 1;
    case Filter::kCatmullRom:
      return 2;
    case Filter::kLanczos3:
      return 3;
  }
  return 1;
}

double sinc(double x) {
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Filter weight at distance x from the centre, measured in source pixels divided by the widening;
// taking the absolute value makes every kernel symmetric.
double kernel(Filter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case Filter::kNearest:
      return x < 0.5 ? 1 : 0;
    case Filter::kTriangle:
      return x < 1 ? 1 - x : 0;
    case Filter::kCatmullRom:
      // Keys' cubic with a = -1/2.
      if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
      if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
      return 0;
    case Filter::kLanczos3:
      return x < 3 ? sinc(x) * sinc(x / 3) : 0;
  }
  return 0;
}

struct Taps {
  std::uint32_t start = 0;
  std::vector<float> weights;
};

std::vector<Taps> taps_for(std::uint32_t n, std::uint32_t t, Filter filter) {
  std::vector<Taps> out(t);
  const double scale = double(n) / double(t);
  for (std::uint32_t j = 0; j < t; ++j) {
    const double centre = scale * (j + 0.5);
    Taps& taps = out[j];
    if (filter == Filter::kNearest) {
      taps.start = std::min(saturating_cast<std::uint32_t>(centre), n - 1);
      taps.weights = {1.0f};
      continue;
    }
    const double widen = std::max(scale, 1.0);
    const double support = support_of(filter) * widen;
    // Clamping keeps left inside the source and right at least one past left, so every output gets
    // at least one tap and start plus the tap count never passes n.
    const auto left = std::clamp<std::int64_t>(
        saturating_cast<std::int64_t>(std::floor(centre - support)), 0, n - 1);
    const auto right = std::clamp<std::int64_t>(
        saturating_cast<std::int64_t>(std::ceil(centre + support)), left + 1, n);
    std::vector<double> w;
    double sum = 0;
    for (std::int64_t x = left; x < right; ++x) {
      w.push_back(kernel(filter, (double(x) + 0.5 - centre) / widen));
      sum += w.back();
    }
    taps.start = std::uint32_t(left);
    if (sum == 0) {
      // Cannot happen for these filters (the nearest source always weighs), but keep a sane
      // fallback rather than dividing by zero.
      taps.start = std::min(saturating_cast<std::uint32_t>(centre), n - 1);
      taps.weights = {1.0f};
      continue;
    }
    // Dividing by the sum makes the weights add up to one, so a uniform row stays uniform up to
    // float rounding.
    for (double v : w)
      taps.weights.push_back(float(v / sum));
  }
  return out;
}

// std::round sends halves away from zero; saturating_cast then limits the value to the sample type
// and turns NaN into 0.
template <typename T>
T to_sample(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    const float r = std::round(v);
    return std::clamp(saturating_cast<T>(r), T{0}, std::numeric_limits<T>::max());
  }
}

}  // namespace

template <typename T, unsigned C>
inline Image<T, C> resample(const Image<T, C>& source, std::uint32_t width, std::uint32_t height,
                            Filter filter) {
  // A zero target or an empty source gives an all-zero image of the requested size without reading
  // any samples.
  if (width == 0 || height == 0 || source.empty()) return Image<T, C>(width, height);
  const std::uint32_t sw = source.width();
  const std::uint32_t sh = source.height();

  // Horizontal pass into floats, sw x sh -> width x sh.
  std::vector<float> wide(std::size_t{width} * sh * C);
  // With the width kept, the intermediate is the source converted to float, and its size equals
  // the source's sample count.
  if (width == sw) {
    std::copy(source.samples().begin(), source.samples().end(), wide.begin());
  } else {
    const auto taps = taps_for(sw, width, filter);
    for (std::uint32_t y = 0; y < sh; ++y) {
      const T* in = source.row(y);
      float* o = wide.data() + std::size_t{y} * width * C;
      for (std::uint32_t j = 0; j < width; ++j) {
        const Taps& t = taps[j];
        float acc[C] = {};
        const T* p = in + std::size_t{t.start} * C;
        // Weights are applied in tap order with float accumulation; the faster resampler must add
        // in the same order to produce the same bytes.
        for (float w : t.weights) {
          for (unsigned c = 0; c < C; ++c)
            acc[c] += w * float(p[c]);
          p += C;
        }
        for (unsigned c = 0; c < C; ++c)
          o[j * C + c] = acc[c];
      }
    }
  }

  // Vertical pass, width x sh -> width x height.
  Image<T, C> out(width, height);
  const std::size_t n = std::size_t{width} * C;
  // A kept height rounds the intermediate straight to samples, so each value is rounded once.
  if (height == sh) {
    for (std::size_t i = 0; i < wide.size(); ++i)
      out.samples()[i] = to_sample<T>(wide[i]);
    return out;
  }
  const auto taps = taps_for(sh, height, filter);
  std::vector<float> acc(n);
  for (std::uint32_t j = 0; j < height; ++j) {
    const Taps& t = taps[j];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t i = 0; i < t.weights.size(); ++i) {
      const float w = t.weights[i];
      // Row start + i of the intermediate; taps_for keeps that index below sh.
      const float* in = wide.data() + (t.start + i) * n;
      for (std::size_t k = 0; k < n; ++k)
        acc[k] += w * in[k];
    }
    T* o = out.row(j);
    for (std::size_t k = 0; k < n; ++k)
      o[k] = to_sample<T>(acc[k]);
  }
  return out;
}

}  // namespace tovana::resize::reference
