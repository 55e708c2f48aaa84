#include "resize/bilinear.hpp"

#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::resize {

std::vector<Span> bilinear_spans(std::uint32_t n, std::uint32_t t) {
  TOVANA_ASSERT(t > 0);
  const double scale = double(n) / double(t);
  const double support = std::max(scale, 1.0);
  const double unit = double(1 << kWeightBits);
  std::vector<Span> spans(t);
  std::vector<double> raw;
  for (std::uint32_t j = 0; j < t; ++j) {
    const double u = scale * (j + 0.5);
    const auto left = std::max<std::int64_t>(saturating_cast<std::int64_t>(u - support + 0.5), 0);
    const auto right =
        std::min<std::int64_t>(saturating_cast<std::int64_t>(u + support + 0.5), std::int64_t{n});
    Span& span = spans[j];
    span.start = std::uint32_t(std::min<std::int64_t>(left, n));
    if (right <= left) continue;
    raw.clear();
    double sum = 0;
    for (std::int64_t x = left; x < right; ++x) {
      const double d = std::fabs((double(x) + 0.5 - u) / support);
      const double w = d < 1 ? 1 - d : 0;
      raw.push_back(w);
      sum += w;
    }
    span.weights.reserve(raw.size());
    for (double w : raw) {
      span.weights.push_back(
          saturating_cast<std::int32_t>(std::round(sum != 0 ? w / sum * unit : w * unit)));
    }
  }
  return spans;
}

namespace {

constexpr std::int32_t kHalf = 1 << (kWeightBits - 1);

// The accumulator of a span stays within i32 when its weights, times the largest sample, plus
// the rounding half fit; that holds for every size of practical interest, and a wider accumulator
// covers the rest.
bool fits_i32(const std::vector<Span>& spans) {
  for (const Span& s : spans) {
    std::int64_t positive = 0;
    std::int64_t negative = 0;
    for (std::int32_t w : s.weights)
      (w > 0 ? positive : negative) += w;
    if (positive * 255 + kHalf > std::numeric_limits<std::int32_t>::max() ||
        negative * 255 + kHalf < std::numeric_limits<std::int32_t>::min())
      return false;
  }
  return true;
}

template <typename Acc>
std::uint8_t finish(Acc acc) {
  acc >>= kWeightBits;
  return std::uint8_t(std::clamp<Acc>(acc, 0, 255));
}

// The spans laid out flat, padded to one tap count with zero weights, so that the inner loop of
// the horizontal pass has a fixed length.
struct FlatSpans {
  std::size_t taps = 0;
  std::vector<std::uint32_t> starts;
  std::vector<std::int32_t> weights;
};

FlatSpans flatten(const std::vector<Span>& spans, std::uint32_t n) {
  FlatSpans f;
  for (const Span& s : spans)
    f.taps = std::max(f.taps, s.weights.size());
  f.starts.reserve(spans.size());
  f.weights.assign(spans.size() * f.taps, 0);
  for (std::size_t j = 0; j < spans.size(); ++j) {
    const Span& s = spans[j];
    // Shift a span that would run past the end back so that its padding reads inside the row;
    // the padded weights stay zero wherever they land.
    const std::size_t start = std::min<std::size_t>(s.start, n >= f.taps ? n - f.taps : 0);
    const std::size_t shift = s.start - start;
    f.starts.push_back(std::uint32_t(start));
    for (std::size_t i = 0; i < s.weights.size(); ++i)
      f.weights[j * f.taps + shift + i] = s.weights[i];
  }
  return f;
}

template <typename Acc>
Rgb8 horizontal(const Rgb8& src, std::uint32_t width, const std::vector<Span>& spans) {
  Rgb8 out(width, src.height());
  if (src.width() == 0) return out;
  const FlatSpans f = flatten(spans, src.width());
  const std::size_t taps = std::min<std::size_t>(f.taps, src.width());
  for (std::uint32_t y = 0; y < src.height(); ++y) {
    const std::uint8_t* in = src.row(y);
    std::uint8_t* o = out.row(y);
    for (std::uint32_t j = 0; j < width; ++j) {
      const std::int32_t* w = f.weights.data() + j * f.taps;
      const std::uint8_t* p = in + std::size_t{f.starts[j]} * 3;
      Acc r = kHalf, g = kHalf, b = kHalf;
      for (std::size_t i = 0; i < taps; ++i, p += 3) {
        r += Acc{w[i]} * p[0];
        g += Acc{w[i]} * p[1];
        b += Acc{w[i]} * p[2];
      }
      o[j * 3 + 0] = finish(r);
      o[j * 3 + 1] = finish(g);
      o[j * 3 + 2] = finish(b);
    }
  }
  return out;
}

template <typename Acc>
Rgb8 vertical(const Rgb8& src, std::uint32_t height, const std::vector<Span>& spans) {
  Rgb8 out(src.width(), height);
  const std::size_t n = src.stride();
  std::vector<Acc> acc(n);
  for (std::uint32_t j = 0; j < height; ++j) {
    const Span& s = spans[j];
    std::fill(acc.begin(), acc.end(), Acc{kHalf});
    for (std::size_t i = 0; i < s.weights.size(); ++i) {
      const Acc w = s.weights[i];
      const std::uint8_t* in = src.row(s.start + std::uint32_t(i));
      for (std::size_t k = 0; k < n; ++k)
        acc[k] += w * in[k];
    }
    std::uint8_t* o = out.row(j);
    for (std::size_t k = 0; k < n; ++k)
      o[k] = finish(acc[k]);
  }
  return out;
}

}  // namespace

Rgb8 resize_bilinear(const Rgb8& source, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Rgb8(width, height);
  Rgb8 wide;
  if (width != source.width()) {
    auto spans = bilinear_spans(source.width(), width);
    wide = fits_i32(spans) ? horizontal<std::int32_t>(source, width, spans)
                           : horizontal<std::int64_t>(source, width, spans);
  } else {
    wide = source;
  }
  if (height == source.height()) return wide;
  auto spans = bilinear_spans(source.height(), height);
  return fits_i32(spans) ? vertical<std::int32_t>(wide, height, spans)
                         : vertical<std::int64_t>(wide, height, spans);
}

}  // namespace tovana::resize
