/*
 * Estimates an affine warp between two page images and resamples one into register with the other.
 * align makes quarter-size blurred grey working copies of both and a usable-pixel mask, and
 * estimate iterates on them. A warp with any non-finite parameter is not applied; otherwise its
 * translation is scaled by 4 and each output pixel is interpolated from the full-size moving
 * image. Each iteration samples the reference grid through the current warp, computes the
 * correlation coefficient and an update from the moving image's gradients, and stops on
 * convergence, too few samples or a singular system.
 */
#include "page/align.hpp"

#include "base/panic.hpp"
#include "page/imaging.hpp"
#include "resize/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tovana::page::align {

namespace {

// Fewer than 64 samples in an iteration ends the estimate without a warp.
constexpr int kMaxIterations = 200;
constexpr std::size_t kMinSamples = 64;

using Vec6 = std::array<double, 6>;
using Mat6 = std::array<Vec6, 6>;

// Gauss-Jordan with partial pivoting; none when a pivot is nearly zero.
std::optional<Mat6> inverse(Mat6 a) {
  Mat6 inv{};
  for (int i = 0; i < 6; ++i)
    inv[i][i] = 1;
  for (int col = 0; col < 6; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 6; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The negated comparison also rejects a NaN pivot.
    if (!(std::fabs(a[pivot][col]) >= 1e-12)) return std::nullopt;
    // Rows are swapped in both a and the identity under construction, so inv undergoes the same
    // row operations as a.
    std::swap(a[pivot], a[col]);
    std::swap(inv[pivot], inv[col]);
    const double p = a[col][col];
    for (int k = 0; k < 6; ++k) {
      a[col][k] /= p;
      inv[col][k] /= p;
    }
    for (int r = 0; r < 6; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0) continue;
      for (int k = 0; k < 6; ++k) {
        a[r][k] -= f * a[col][k];
        inv[r][k] -= f * inv[col][k];
      }
    }
  }
  return inv;
}

Vec6 times(const Mat6& m, const Vec6& v) {
  Vec6 out{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k)
      out[i] += m[i][k] * v[k];
  return out;
}

double dot(const Vec6& a, const Vec6& b) {
  double s = 0;
  for (int i = 0; i < 6; ++i)
    s += a[i] * b[i];
  return s;
}

std::uint32_t quarter(std::uint32_t n) {
  // For example, 3000 gives 750, while 10 gives round(2.5) = 3, which the floor raises to 8.
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(double(n) * 0.25)), 8);
}

std::uint8_t rounded(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

}  // namespace

double bilinear(const GreyF& image, double u, double v) {
  // The unsigned cast needs u and v to be non-negative. x1 and y1 clamp to the last column and
  // row, so u = width - 1 reads that column twice, with fx = 0 on the second read.
  const auto x0 = static_cast<std::uint32_t>(std::floor(u));
  const auto y0 = static_cast<std::uint32_t>(std::floor(v));
  const std::uint32_t x1 = std::min(x0 + 1, image.width() - 1);
  const std::uint32_t y1 = std::min(y0 + 1, image.height() - 1);
  const double fx = u - x0, fy = v - y0;
  return (1 - fy) * ((1 - fx) * image.at(x0, y0) + fx * image.at(x1, y0)) +
         fy * ((1 - fx) * image.at(x0, y1) + fx * image.at(x1, y1));
}

Gradients gradients(const GreyF& image) {
  const std::uint32_t w = image.width(), h = image.height();
  Gradients g{GreyF(w, h), GreyF(w, h)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // At the border the neighbour index is clamped; for example, x = 0 uses (image(1) -
      // image(0)) * 0.5.
      const std::uint32_t xl = x > 0 ? x - 1 : 0, xr = std::min(x + 1, w - 1);
      const std::uint32_t yu = y > 0 ? y - 1 : 0, yd = std::min(y + 1, h - 1);
      g.gx.at(x, y) = (image.at(xr, y) - image.at(xl, y)) * 0.5f;
      g.gy.at(x, y) = (image.at(x, yd) - image.at(x, yu)) * 0.5f;
    }
  return g;
}

GreyF working(const Rgb8& image) {
  const Grey8 blurred = gaussian_blur(to_grey(image), 3.0f);
  const Grey8 small = resize::resample(blurred, quarter(image.width()), quarter(image.height()),
                                       resize::Filter::kTriangle);
  GreyF out(small.width(), small.height());
  // The bytes are copied into floats unchanged, so the working image keeps the 0..255 range.
  std::copy(small.samples().begin(), small.samples().end(), out.samples().begin());
  return out;
}

Mask usable(const Grey8& mask, std::uint32_t width, std::uint32_t height) {
  Mask free(mask.width(), mask.height());
  for (std::size_t i = 0; i < free.samples().size(); ++i)
    free.samples()[i] = mask.samples()[i] == 0 ? 255 : 0;
  // Nearest sampling keeps the mask binary, and erosion shrinks the usable area by 4 working
  // pixels away from the masked ones.
  return erode(resize::resample(free, width, height, resize::Filter::kNearest), 4);
}

Estimate estimate(const GreyF& reference, const GreyF& moving, const Mask& valid) {
  TOVANA_ASSERT(valid.width() == reference.width() && valid.height() == reference.height());
  // Both images get a further sigma 1.1 blur. The gradients are computed once, from the blurred
  // moving image; the warp only changes where they are sampled.
  const GreyF t_image = gaussian_blur(reference, 1.1f);
  const GreyF m_image = gaussian_blur(moving, 1.1f);
  const Gradients grad = gradients(m_image);
  const double max_u = double(m_image.width()) - 1, max_v = double(m_image.height()) - 1;

  struct Sample {
    double x, y, t, i, gx, gy;
  };
  std::vector<Sample> samples;
  samples.reserve(t_image.samples().size());
  Warp warp;
  Estimate result;
  // Starting at minus infinity means the first iteration can never pass the convergence test.
  double rho_prev = -std::numeric_limits<double>::infinity();
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    result.iterations = std::uint32_t(iteration);
    samples.clear();
    double t_sum = 0, i_sum = 0;
    for (std::uint32_t y = 0; y < t_image.height(); ++y)
      for (std::uint32_t x = 0; x < t_image.width(); ++x) {
        if (valid.at(x, y) == 0) continue;
        const double u = warp.u(x, y), v = warp.v(x, y);
        // Reference pixels whose warped position leaves the moving image are skipped, so the
        // sample count can change from one iteration to the next; the negated test also drops NaN
        // positions.
        if (!(u >= 0 && u <= max_u && v >= 0 && v <= max_v)) continue;
        const Sample s{double(x),
                       double(y),
                       t_image.at(x, y),
                       bilinear(m_image, u, v),
                       bilinear(grad.gx, u, v),
                       bilinear(grad.gy, u, v)};
        t_sum += s.t;
        i_sum += s.i;
        samples.push_back(s);
      }
    result.samples = samples.size();
    // With too few samples, the result has no warp but still records the iteration and the sample
    // count.
    if (samples.size() < kMinSamples) return result;

    const double n = double(samples.size());
    const double t_mean = t_sum / n, i_mean = i_sum / n;
    double tt = 0, ii = 0, ti = 0;
    Mat6 h{};
    Vec6 pi{}, pt{};
    for (const Sample& s : samples) {
      const double tz = s.t - t_mean, iz = s.i - i_mean;
      tt += tz * tz;
      ii += iz * iz;
      ti += tz * iz;
      // The derivative of the warped intensity for the parameters in the order a11, a21, a12, a22,
      // tx, ty, which matches how delta is applied below. For example, u = a11 x + ... gives x *
      // gx for a11.
      const Vec6 j{s.x * s.gx, s.x * s.gy, s.y * s.gx, s.y * s.gy, s.gx, s.gy};
      for (int a = 0; a < 6; ++a) {
        pi[a] += j[a] * iz;
        pt[a] += j[a] * tz;
        // Only the upper triangle is summed here; it is mirrored into the lower one after the
        // loop.
        for (int b = a; b < 6; ++b)
          h[a][b] += j[a] * j[b];
      }
    }
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < a; ++b)
        h[a][b] = h[b][a];
    // A flat template or warped image makes one square root zero, so rho is not finite and the
    // estimate ends without a warp.
    const double rho = ti / (std::sqrt(ii) * std::sqrt(tt));
    if (!std::isfinite(rho)) return result;
    // On convergence, the warp returned is the one that produced this rho, without another update.
    if (std::fabs(rho - rho_prev) < 1e-5) {
      result.warp = warp;
      return result;
    }
    const std::optional<Mat6> h_inv = inverse(h);
    if (!h_inv) return result;
    const Vec6 h_pi = times(*h_inv, pi);
    const double lambda_d = ti - dot(pt, h_pi);
    // lambda scales the zero-mean template in the error below; a non-positive or NaN denominator
    // ends the estimate without a warp.
    if (!(lambda_d > 0)) return result;
    const double lambda = (ii - dot(pi, h_pi)) / lambda_d;

    Vec6 je{};
    for (const Sample& s : samples) {
      // The error between the scaled template and the zero-mean warped image. delta = H^-1 J^T e
      // is then added to the six parameters.
      const double e = lambda * (s.t - t_mean) - (s.i - i_mean);
      const Vec6 j{s.x * s.gx, s.x * s.gy, s.y * s.gx, s.y * s.gy, s.gx, s.gy};
      for (int a = 0; a < 6; ++a)
        je[a] += j[a] * e;
    }
    const Vec6 delta = times(*h_inv, je);
    warp.a11 += delta[0];
    warp.a21 += delta[1];
    warp.a12 += delta[2];
    warp.a22 += delta[3];
    warp.tx += delta[4];
    warp.ty += delta[5];
    rho_prev = rho;
  }
  // Reaching 200 iterations without convergence still returns the last warp.
  result.warp = warp;
  return result;
}

Rgb8 align(const Rgb8& moving, const Rgb8& reference, const Grey8& mask) {
  // Empty images, or a mask whose size differs from the reference, give back the moving image
  // unchanged.
  if (moving.empty() || reference.empty() || mask.width() != reference.width() ||
      mask.height() != reference.height())
    return moving;
  const GreyF t = working(reference);
  const GreyF m = working(moving);
  const Estimate e = estimate(t, m, usable(mask, t.width(), t.height()));
  if (!e.warp) return moving;
  Warp w = *e.warp;
  // A non-finite parameter also leaves the moving image unchanged.
  for (const double p : {w.a11, w.a12, w.tx, w.a21, w.a22, w.ty})
    if (!std::isfinite(p)) return moving;
  // The working copies are a quarter of each side, so only the shift is scaled: 3 working pixels
  // become 12 full-size ones, while the linear part carries over as it is.
  w.tx *= 4;
  w.ty *= 4;

  const std::uint32_t width = moving.width(), height = moving.height();
  const double max_u = double(width) - 1, max_v = double(height) - 1;
  Rgb8 out(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Positions are clamped into the image, so pixels that map outside repeat the edge colour
      // instead of being left unset.
      const double u = std::clamp(w.u(x, y), 0.0, max_u);
      const double v = std::clamp(w.v(x, y), 0.0, max_v);
      const auto x0 = static_cast<std::uint32_t>(u), y0 = static_cast<std::uint32_t>(v);
      const std::uint32_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
      const double fx = u - x0, fy = v - y0;
      for (unsigned c = 0; c < 3; ++c) {
        const double top = (1 - fx) * moving.at(x0, y0, c) + fx * moving.at(x1, y0, c);
        const double bottom = (1 - fx) * moving.at(x0, y1, c) + fx * moving.at(x1, y1, c);
        out.at(x, y, c) = rounded((1 - fy) * top + fy * bottom);
      }
    }
  return out;
}

}  // namespace tovana::page::align
