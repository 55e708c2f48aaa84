#include "resize/bilinear.hpp"

#include "resize/convert.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Every sum of a span's weights times samples fits in i32. The tent's weights are never negative,
// and each rounds to at most twice its exact value (below a half it rounds to 0), while the exact
// values of a span add up to 2^22: so a span's weights add up to at most 2^23, and 2^23 times the
// largest sample plus the rounding half stays below 2^31.
static_assert((std::int64_t{2} << kWeightBits) * 255 + kHalf <=
              std::numeric_limits<std::int32_t>::max());

[[gnu::always_inline]] inline std::uint8_t finish(std::int32_t acc) {
  acc >>= kWeightBits;
  return std::uint8_t(std::clamp(acc, 0, 255));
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

[[gnu::always_inline]] inline void horizontal_row(const std::uint8_t* in, const FlatSpans& f,
                                                  std::size_t taps, std::uint32_t width,
                                                  std::uint8_t* o) {
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::int32_t* w = f.weights.data() + j * f.taps;
    const std::uint8_t* p = in + std::size_t{f.starts[j]} * 3;
    std::int32_t r = kHalf, g = kHalf, b = kHalf;
    for (std::size_t i = 0; i < taps; ++i, p += 3) {
      r += w[i] * p[0];
      g += w[i] * p[1];
      b += w[i] * p[2];
    }
    o[j * 3 + 0] = finish(r);
    o[j * 3 + 1] = finish(g);
    o[j * 3 + 2] = finish(b);
  }
}

// Accumulates a short block of samples over all taps at a time, so the accumulators stay in
// registers.
[[gnu::always_inline]] inline void vertical_row(const std::uint8_t* const* rows,
                                                const std::int32_t* weights, std::size_t taps,
                                                std::size_t n, std::uint8_t* o) {
  constexpr std::size_t kBlock = 16;
  std::size_t k0 = 0;
  for (; k0 + kBlock <= n; k0 += kBlock) {
    std::int32_t acc[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k)
      acc[k] = kHalf;
    for (std::size_t i = 0; i < taps; ++i) {
      const std::int32_t w = weights[i];
      const std::uint8_t* in = rows[i] + k0;
      for (std::size_t k = 0; k < kBlock; ++k)
        acc[k] += w * in[k];
    }
    for (std::size_t k = 0; k < kBlock; ++k)
      o[k0 + k] = finish(acc[k]);
  }
  for (; k0 < n; ++k0) {
    std::int32_t acc = kHalf;
    for (std::size_t i = 0; i < taps; ++i)
      acc += weights[i] * rows[i][k0];
    o[k0] = finish(acc);
  }
}

std::atomic<bool> g_vector_kernels{true};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVANA_HAVE_AVX2_KERNEL 1

// Sixteen samples at a time in 32-bit lanes, for processors with AVX2 (checked at run time);
// the packing saturates exactly as finish() clamps.
__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* rows,
                                                       const std::int32_t* weights,
                                                       std::size_t taps, std::size_t n,
                                                       std::uint8_t* o) {
  std::size_t k0 = 0;
  for (; k0 + 16 <= n; k0 += 16) {
    __m256i a = _mm256_set1_epi32(kHalf);
    __m256i b = a;
    for (std::size_t i = 0; i < taps; ++i) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + k0));
      const __m256i w = _mm256_set1_epi32(weights[i]);
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(px), w));
      b = _mm256_add_epi32(b, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(px, 8)), w));
    }
    a = _mm256_srai_epi32(a, kWeightBits);
    b = _mm256_srai_epi32(b, kWeightBits);
    const __m128i lo = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    const __m128i hi = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k0), _mm_packus_epi16(lo, hi));
  }
  if (k0 < n) {
    const std::uint8_t* tail[64];
    if (taps <= 64) {
      for (std::size_t i = 0; i < taps; ++i)
        tail[i] = rows[i] + k0;
      vertical_row(tail, weights, taps, n - k0, o + k0);
    } else {
      std::vector<const std::uint8_t*> more(rows, rows + taps);
      for (auto& r : more)
        r += k0;
      vertical_row(more.data(), weights, taps, n - k0, o + k0);
    }
  }
}
// One output pixel at a time with its three channels in the lanes of one register. Five source
// pixels come from one 16-byte load and are spread into the lanes by byte shuffles; pixels so
// near the row's end that a load would run past it take the scalar loop.
__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* in,
                                                         std::size_t row_bytes, const FlatSpans& f,
                                                         std::size_t taps, std::uint32_t width,
                                                         std::uint8_t* o) {
  const __m128i half = _mm_set1_epi32(kHalf);
  __m128i spread[5];
  for (int i = 0; i < 5; ++i) {
    const char b = char(3 * i);
    spread[i] = _mm_setr_epi8(b, -1, -1, -1, char(b + 1), -1, -1, -1, char(b + 2), -1, -1, -1, -1,
                              -1, -1, -1);
  }
  const std::size_t groups = (taps + 4) / 5;
  const std::uint8_t* end = in + row_bytes;
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::int32_t* w = f.weights.data() + j * f.taps;
    const std::uint8_t* p = in + std::size_t{f.starts[j]} * 3;
    __m128i acc = half;
    if (std::size_t(end - p) >= 15 * groups + 1) {
      for (std::size_t g = 0, i = 0; g < groups; ++g) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 15 * g));
        for (int k = 0; k < 5 && i < taps; ++k, ++i)
          acc = _mm_add_epi32(
              acc, _mm_mullo_epi32(_mm_shuffle_epi8(v, spread[k]), _mm_set1_epi32(w[i])));
      }
    } else {
      for (std::size_t i = 0; i < taps; ++i, p += 3) {
        const int rgb =
            int(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
        acc = _mm_add_epi32(
            acc, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(rgb)), _mm_set1_epi32(w[i])));
      }
    }
    acc = _mm_srai_epi32(acc, kWeightBits);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), acc);
    const std::uint32_t bytes = std::uint32_t(_mm_cvtsi128_si32(packed));
    o[j * 3 + 0] = std::uint8_t(bytes);
    o[j * 3 + 1] = std::uint8_t(bytes >> 8);
    o[j * 3 + 2] = std::uint8_t(bytes >> 16);
  }
}
#endif

void vertical_row_fastest(const std::uint8_t* const* rows, const std::int32_t* weights,
                          std::size_t taps, std::size_t n, std::uint8_t* o) {
#ifdef TOVANA_HAVE_AVX2_KERNEL
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && g_vector_kernels.load(std::memory_order_relaxed))
    return vertical_row_avx2(rows, weights, taps, n, o);
#endif
  vertical_row(rows, weights, taps, n, o);
}

void horizontal_row_fastest(const std::uint8_t* in, std::size_t row_bytes, const FlatSpans& f,
                            std::size_t taps, std::uint32_t width, std::uint8_t* o) {
#ifdef TOVANA_HAVE_AVX2_KERNEL
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && g_vector_kernels.load(std::memory_order_relaxed))
    return horizontal_row_avx2(in, row_bytes, f, taps, width, o);
#else
  (void)row_bytes;
#endif
  horizontal_row(in, f, taps, width, o);
}

Rgb8 horizontal(const Rgb8& src, std::uint32_t width, const std::vector<Span>& spans) {
  Rgb8 out(width, src.height());
  if (src.width() == 0) return out;
  const FlatSpans f = flatten(spans, src.width());
  const std::size_t taps = std::min<std::size_t>(f.taps, src.width());
  for (std::uint32_t y = 0; y < src.height(); ++y)
    horizontal_row_fastest(src.row(y), src.stride(), f, taps, width, out.row(y));
  return out;
}

Rgb8 vertical(const Rgb8& src, std::uint32_t height, const std::vector<Span>& spans) {
  Rgb8 out(src.width(), height);
  std::vector<const std::uint8_t*> rows;
  for (std::uint32_t j = 0; j < height; ++j) {
    const Span& s = spans[j];
    rows.clear();
    for (std::size_t i = 0; i < s.weights.size(); ++i)
      rows.push_back(src.row(s.start + std::uint32_t(i)));
    vertical_row_fastest(rows.data(), s.weights.data(), rows.size(), src.stride(), out.row(j));
  }
  return out;
}

}  // namespace

void set_vector_kernels_for_testing(bool enabled) {
  g_vector_kernels.store(enabled, std::memory_order_relaxed);
}

Rgb8 resize_bilinear(const Rgb8& source, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Rgb8(width, height);
  if (width == source.width() && height == source.height()) return source;
  if (height == source.height())
    return horizontal(source, width, bilinear_spans(source.width(), width));
  const auto spans = bilinear_spans(source.height(), height);
  if (width == source.width()) return vertical(source, height, spans);
  return vertical(horizontal(source, width, bilinear_spans(source.width(), width)), height, spans);
}

}  // namespace tovana::resize
