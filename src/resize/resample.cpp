#include "resize/resample.hpp"

#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tovana::resize {
namespace {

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
    for (double v : w)
      taps.weights.push_back(float(v / sum));
  }
  return out;
}

// Sample conversion of a finished row: the nearest integer, halves away from zero, saturated to
// the sample range (NaN gives 0). Written as truncation plus a comparison of the exact remainder
// so that the loop vectorises; the result is that of std::round and a saturating cast.
template <typename T>
void to_samples(const float* in, T* out, std::size_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    std::copy(in, in + n, out);
  } else {
    static_assert(sizeof(T) <= 2, "the conversion goes through int32");
    constexpr float kMax = float(std::numeric_limits<T>::max());
    for (std::size_t k = 0; k < n; ++k) {
      float v = in[k];
      v = v > 0 ? v : 0;
      v = v < kMax ? v : kMax;
      const auto t = static_cast<std::int32_t>(v);
      out[k] = static_cast<T>(t + (v - float(t) >= 0.5f ? 1 : 0));
    }
  }
}

// Source rows are filtered across in batches of this many, one lane per row, so that each tap
// is one multiply-add over the batch: every lane does the float arithmetic of a row on its own,
// in the same order as a row at a time would.
constexpr std::uint32_t kBatch = 8;

// The horizontally filtered rows that the vertical pass is reading, kept in a ring: the vertical
// taps move down the image monotonically, so every source row is filtered once, and only the
// rows of one output row's window (plus a batch) are held, rather than an intermediate of the
// whole image's height.
template <typename T, unsigned C>
class RowRing {
 public:
  RowRing(const Image<T, C>& source, std::uint32_t width, const std::vector<Taps>* taps,
          std::uint32_t rows)
      : source_(source),
        width_(width),
        taps_(taps),
        row_size_(std::size_t{width} * C),
        rows_(rows + kBatch - 1),
        ring_(rows_ * row_size_) {
    if (taps_) lanes_.resize(std::size_t{source.width()} * C * kBatch);
  }

  // Filters source rows up to (not including) `end`, skipping those before `first` that no
  // window needs.
  void fill(std::uint32_t first, std::uint32_t end) {
    if (next_ < first) next_ = first;
    while (next_ < end) {
      const std::uint32_t n = std::min(kBatch, source_.height() - next_);
      if (taps_) {
        filter_batch(next_, n);
      } else {
        for (std::uint32_t l = 0; l < n; ++l) {
          const T* in = source_.row(next_ + l);
          std::copy(in, in + row_size_, row(next_ + l));
        }
      }
      next_ += n;
    }
  }

  const float* filtered(std::uint32_t y) const { return ring_.data() + (y % rows_) * row_size_; }

 private:
  float* row(std::uint32_t y) { return ring_.data() + (y % rows_) * row_size_; }

  void filter_batch(std::uint32_t y0, std::uint32_t n) {
    // Lane l of sample i holds source row y0 + l; lanes past the image's end are left as they
    // were and never stored.
    const std::size_t samples = std::size_t{source_.width()} * C;
    for (std::uint32_t l = 0; l < n; ++l) {
      const T* in = source_.row(y0 + l);
      for (std::size_t i = 0; i < samples; ++i)
        lanes_[i * kBatch + l] = float(in[i]);
    }
    float* out[kBatch];
    for (std::uint32_t l = 0; l < kBatch; ++l)
      out[l] = row(y0 + std::min(l, n - 1));
    for (std::uint32_t j = 0; j < width_; ++j) {
      const Taps& t = (*taps_)[j];
      float acc[C][kBatch] = {};
      const float* p = lanes_.data() + std::size_t{t.start} * C * kBatch;
      for (float w : t.weights) {
        for (unsigned c = 0; c < C; ++c)
          for (std::uint32_t l = 0; l < kBatch; ++l)
            acc[c][l] += w * p[c * kBatch + l];
        p += C * kBatch;
      }
      for (std::uint32_t l = 0; l < n; ++l)
        for (unsigned c = 0; c < C; ++c)
          out[l][std::size_t{j} * C + c] = acc[c][l];
    }
  }

  const Image<T, C>& source_;
  std::uint32_t width_;
  const std::vector<Taps>* taps_;  // none when the width is kept
  std::size_t row_size_;
  std::uint32_t rows_;
  std::vector<float> ring_;
  std::vector<float> lanes_;
  std::uint32_t next_ = 0;  // the first row not yet filtered
};

}  // namespace

template <typename T, unsigned C>
Image<T, C> resample(const Image<T, C>& source, std::uint32_t width, std::uint32_t height,
                     Filter filter) {
  if (width == 0 || height == 0 || source.empty()) return Image<T, C>(width, height);
  const std::uint32_t sw = source.width();
  const std::uint32_t sh = source.height();

  // Horizontal pass (sw -> width) into floats, then the vertical pass (sh -> height) from those,
  // rounded to the samples once at the end. A kept size skips its pass.
  std::vector<Taps> across;
  if (width != sw) across = taps_for(sw, width, filter);
  std::vector<Taps> down;
  std::uint32_t window = 1;
  if (height != sh) {
    down = taps_for(sh, height, filter);
    for (const Taps& t : down)
      window = std::max(window, std::uint32_t(t.weights.size()));
  }
  RowRing<T, C> ring(source, width, width != sw ? &across : nullptr, window);

  const std::size_t n = std::size_t{width} * C;
  std::vector<T> samples;
  samples.reserve(n * height);
  std::vector<T> line(n);
  std::vector<float> acc(n);
  for (std::uint32_t j = 0; j < height; ++j) {
    if (height == sh) {
      ring.fill(j, j + 1);
      to_samples(ring.filtered(j), line.data(), n);
    } else {
      const Taps& t = down[j];
      const auto taps = std::uint32_t(t.weights.size());
      ring.fill(t.start, t.start + taps);
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::uint32_t i = 0; i < taps; ++i) {
        const float w = t.weights[i];
        const float* in = ring.filtered(t.start + i);
        for (std::size_t k = 0; k < n; ++k)
          acc[k] += w * in[k];
      }
      to_samples(acc.data(), line.data(), n);
    }
    samples.insert(samples.end(), line.begin(), line.end());
  }
  return Image<T, C>(width, height, std::move(samples));
}

AnyImage resample(const AnyImage& source, std::uint32_t width, std::uint32_t height,
                  Filter filter) {
  return std::visit(
      [&](const auto& image) { return AnyImage(resample(image, width, height, filter)); }, source);
}

#define TOVANA_RESAMPLE(T, C) \
  template Image<T, C> resample(const Image<T, C>&, std::uint32_t, std::uint32_t, Filter);
TOVANA_RESAMPLE(std::uint8_t, 1)
TOVANA_RESAMPLE(std::uint8_t, 2)
TOVANA_RESAMPLE(std::uint8_t, 3)
TOVANA_RESAMPLE(std::uint8_t, 4)
TOVANA_RESAMPLE(std::uint16_t, 1)
TOVANA_RESAMPLE(std::uint16_t, 2)
TOVANA_RESAMPLE(std::uint16_t, 3)
TOVANA_RESAMPLE(std::uint16_t, 4)
TOVANA_RESAMPLE(float, 1)
TOVANA_RESAMPLE(float, 2)
TOVANA_RESAMPLE(float, 3)
TOVANA_RESAMPLE(float, 4)
#undef TOVANA_RESAMPLE

}  // namespace tovana::resize
