#pragma once
// The compositing benchmark's frame, which the tests also draw to hold the compositor to the
// pixels it gave before: a page image in tiles with three vector overlays of curved stars
// interleaved with two smaller images. The pixels and stars are a fixed function of their seeds.

#include "rasterizer/compositor.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace tovana::rasterizer::testing {

// An opaque image of w × h with every pixel made from its offset, placed by `at`.
inline RasterCommand gradient_image(std::uint8_t n, std::uint32_t w, std::uint32_t h, Affine at) {
  RasterCommand c;
  std::array<std::uint8_t, 32> id{};
  id[0] = n;
  c.source = ResourceId(id);
  c.width = w;
  c.height = h;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = std::uint8_t(i >> 4), px[i + 1] = std::uint8_t(i >> 12), px[i + 2] = n, px[i + 3] = 255;
  }
  c.pixels = SharedBytes::adopt(std::move(px));
  auto tiles = std::make_shared<RasterTiles>();
  for (const auto& tile : canonical_tiles(w, h)) {
    tiles->emplace_back(ResourceId::for_raster_tile(c.source, tile), tile);
  }
  c.tiles = std::move(tiles);
  c.transform = at;
  return c;
}

// A star of 12 points with curved sides around (cx, cy).
inline vector::Path star(double cx, double cy, double r) {
  vector::Path p;
  constexpr int kPoints = 12;
  constexpr double kPi = std::numbers::pi;
  for (int i = 0; i <= kPoints; ++i) {
    const double a = i * 2 * kPi / kPoints;
    const double outer = (i % 2 == 0) ? r : r * 0.45;
    const double x = cx + outer * std::cos(a), y = cy + outer * std::sin(a);
    if (i == 0) {
      p.move_to(x, y);
    } else {
      const double m = a - kPi / kPoints;
      p.quad_to(cx + r * 0.8 * std::cos(m), cy + r * 0.8 * std::sin(m), x, y);
    }
  }
  p.close();
  return p;
}

// `count` stars of radius 6 to 40 scattered over w × h, in translucent colours.
struct Stars {
  std::vector<vector::Path> paths;
  std::vector<vector::Color> colours;
  Stars(int count, double w, double h) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> x(0, w), y(0, h), r(6, 40), c(0, 1);
    for (int i = 0; i < count; ++i) {
      paths.push_back(star(x(rng), y(rng), r(rng)));
      colours.push_back({float(c(rng)), float(c(rng)), float(c(rng)), 0.8f});
    }
  }
};

// The page image of w × h, then three overlays of 200 stars each with an 800 × 600 image after
// the first two.
inline std::vector<CompositionCommand> composite_scene(std::uint32_t w, std::uint32_t h) {
  std::vector<CompositionCommand> commands;
  commands.push_back(gradient_image(1, w, h, kIdentity));
  const Stars stars(600, w, h);
  for (int overlay = 0; overlay < 3; ++overlay) {
    VectorCommand v;
    for (int i = overlay * 200; i < (overlay + 1) * 200; ++i) {
      v.scene.fill(vector::FillRule::NonZero, kIdentity, stars.colours[i], stars.paths[i]);
    }
    commands.emplace_back(std::move(v));
    if (overlay < 2) {
      commands.push_back(gradient_image(std::uint8_t(2 + overlay), 800, 600,
                                        {1, 0, 0, 1, 500.0 + overlay * 1000, 700}));
    }
  }
  return commands;
}

}  // namespace tovana::rasterizer::testing
