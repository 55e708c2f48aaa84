#pragma once
// Pixel tests around a text box on an RGB page, and the plain-colour fill of a box. A pixel is
// dark when R + G + B < 480; boxes are first turned into the pixel rectangles they touch, clipped
// to the image, so boxes partly or wholly off the page are fine.

#include "page/types.hpp"

#include <cstdint>
#include <vector>

namespace tovana::page::outline {

// Whether the background of the box, once the dark strokes and a 2-pixel halo around them are
// set aside, is one colour: at least `share` of it within `tolerance` per channel of its
// dominant colour. A speckled ground (more than 25 dark specks under 12 pixels) and a box whose
// strokes and halo leave less than a fifth of it are not.
bool one_colour(const Rgb8& image, const Box& box, std::uint32_t tolerance, float share);

// one_colour with the tolerance 24 and the share 0.95.
bool plain_background(const Rgb8& image, const Box& box);

// Whether a dark mass at least 9 pixels thick that continues beyond `grown` covers at least 1% of
// `inner` (art crossing the box, as opposed to lettering or thin lines).
bool solid_runs_in(const Rgb8& image, const Box& grown, const Box& inner);

// Paints the box with its dominant colour, sparing the dark strokes that run out of it (balloon
// borders, panel lines, art), and returns the painted pixels in the order painted: rows top to
// bottom, each left to right.
std::vector<PixelPoint> fill_box(Rgb8& image, const Box& box);

}  // namespace tovana::page::outline
