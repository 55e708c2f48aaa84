/*
 * Checks and cleans the background of text boxes on an RGB page. Dark pixels form masks that are
 * labelled into strokes, and leaving picks out the strokes that have pixels outside a given
 * rectangle. one_colour tests whether the pixels away from strokes share one dominant colour.
 * solid_runs_in tests whether thick dark strokes that reach outside a box fill part of it.
 * fill_box paints a box in its dominant colour, except for strokes that leave it.
 */
#include "page/outline.hpp"

#include "page/imaging.hpp"

#include <algorithm>

namespace tovana::page::outline {
namespace {

bool dark(const std::uint8_t* p) {
  // A pixel is dark when its channel sum is under 480, that is, its average is below 160.
  return unsigned{p[0]} + p[1] + p[2] < 480;
}

Rgb rgb_at(const Rgb8& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.at(x, y);
  return {p[0], p[1], p[2]};
}

Mask dark_mask(const Rgb8& image, const PixelRect& r) {
  // The mask covers only r and is indexed from r's corner.
  Mask m(r.width(), r.height());
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      if (dark(&image.at(x, y))) m.at(x - r.x0, y - r.y0) = 255;
  return m;
}

// The labels of the window's dark pixels outside `inside`: the strokes that leave it.
LabelSet leaving(const Components& labels, const PixelRect& window, const PixelRect& inside) {
  LabelSet s(labels.count);
  for (std::uint32_t y = window.y0; y < window.y1; ++y)
    for (std::uint32_t x = window.x0; x < window.x1; ++x) {
      const std::uint32_t l = labels.at(x - window.x0, y - window.y0);
      // Any label with a pixel in the window but outside inside is added, so the whole stroke
      // counts, including its pixels inside.
      if (l != 0 && !inside.contains(x, y)) s.insert(l);
    }
  return s;
}

}  // namespace

bool one_colour(const Rgb8& image, const Box& box, std::uint32_t tolerance, float share) {
  const PixelRect r = pixel_rect(box, image.width(), image.height());
  if (r.empty()) return false;
  const Mask strokes = dark_mask(image, r);
  const Components labels = label_components(strokes, Connectivity::kFour);
  const auto sizes = labels.sizes();
  std::uint32_t specks = 0;
  for (std::uint32_t l = 1; l <= labels.count; ++l)
    if (sizes[l] < 12) ++specks;
  // More than 25 four-connected dark specks of under 12 pixels each make the box fail.
  if (specks > 25) return false;

  // The background is every pixel of r more than 2 pixels, in chessboard distance, from any dark
  // pixel.
  const Mask halo = dilate(strokes, 2);
  ColourCounter counter;
  std::vector<Rgb> background;
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      if (halo.at(x - r.x0, y - r.y0) == 0) background.push_back(rgb_at(image, x, y));
  const float n = float(background.size());
  // When background pixels are fewer than 20% of the rectangle, the result is false before any
  // colours are counted.
  if (n < 0.2f * (float(r.width()) * float(r.height()))) return false;
  for (const Rgb& c : background)
    counter.add(c);
  const Rgb c = counter.dominant();
  const auto near = [&](std::uint8_t a, std::uint8_t b) {
    return std::uint32_t(a > b ? a - b : b - a) <= tolerance;
  };
  std::uint64_t m = 0;
  for (const Rgb& p : background)
    if (near(p.r, c.r) && near(p.g, c.g) && near(p.b, c.b)) ++m;
  // The result is true when at least share of the background lies within tolerance of the dominant
  // colour on every channel.
  return share * n <= float(m);
}

bool plain_background(const Rgb8& image, const Box& box) {
  return one_colour(image, box, 24, 0.95f);
}

bool solid_runs_in(const Rgb8& image, const Box& grown, const Box& inner) {
  const PixelRect g = pixel_rect(grown, image.width(), image.height());
  const PixelRect in = pixel_rect(inner, image.width(), image.height());
  if (g.empty() || in.empty()) return false;
  // Labelling runs on a window 6 pixels wider than grown on each side, within the page, so strokes
  // crossing grown's edge are seen leaving it.
  const PixelRect v = g.grown(6, image.width(), image.height());
  const Components labels = label_components(dark_mask(image, v), Connectivity::kEight);
  const LabelSet outside = leaving(labels, v, g);
  Mask mass(v.width(), v.height());
  for (std::uint32_t y = v.y0; y < v.y1; ++y)
    for (std::uint32_t x = v.x0; x < v.x1; ++x) {
      const std::uint32_t l = labels.at(x - v.x0, y - v.y0);
      if (in.contains(x, y) && l != 0 && outside.contains(l)) mass.at(x - v.x0, y - v.y0) = 255;
    }
  // Erosion by 4 keeps only pixels whose 9 x 9 neighbourhood within the mask is all such stroke;
  // what is left must reach 1% of the inner area.
  const Mask thick = erode(mass, 4);
  const auto left = std::count(thick.samples().begin(), thick.samples().end(), 255);
  return 0.01f * (float(in.width()) * float(in.height())) <= float(left);
}

std::vector<PixelPoint> fill_box(Rgb8& image, const Box& box) {
  const PixelRect r = pixel_rect(box, image.width(), image.height());
  std::vector<PixelPoint> painted;
  if (r.empty()) return painted;
  ColourCounter counter;
  // The dominant colour is taken over every pixel of the box, strokes included.
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x)
      counter.add(rgb_at(image, x, y));
  const Rgb c = counter.dominant();

  const PixelRect v = r.grown(6, image.width(), image.height());
  const Components labels = label_components(dark_mask(image, v), Connectivity::kEight);
  const LabelSet kept = leaving(labels, v, r);
  painted.reserve(std::size_t{r.width()} * r.height());
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      // labels are indexed from v's corner, which lies up to 6 pixels before r's.
      const std::uint32_t l = labels.at(x - v.x0, y - v.y0);
      // Strokes that leave the box are left untouched; every other pixel of the box, dark or not,
      // is painted and reported.
      if (l != 0 && kept.contains(l)) continue;
      std::uint8_t* p = &image.at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      painted.push_back({x, y});
    }
  return painted;
}

}  // namespace tovana::page::outline
