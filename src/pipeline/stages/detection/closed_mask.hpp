#pragma once
// The page's text mask: the detection masks of one kind painted into a page-sized canvas, grown
// and closed so that the letters of one balloon become one shape the cleaner can work on.
//
// Masks lying near one another (their boxes, grown by 2r, overlap or touch) are closed together;
// each such group is worked on a canvas of its own, its members' box plus a 3r margin, so that the
// cost follows the text rather than the page. Everything here is processor work: call it from the
// compute pool.
#include "page/types.hpp"
#include "pipeline/stages/detection/detection_output.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovana::pipeline::stages::detection {

// The closing radius of a page: round(max(width, height) * 6 / 1024), clamped to 1..255; a
// 2048-pixel page closes with 12.
std::uint32_t closing_radius(std::uint32_t width, std::uint32_t height);

// A width x height mask of 0 and 255: the masks of the detections of exactly `kind`, each group
// dilated by r and then closed by r (all Euclidean). A mask whose size does not match its bytes,
// or that is empty, is left out.
page::Mask closed_mask_for(const std::vector<LayoutDetection>& detections, std::string_view kind,
                           std::uint32_t width, std::uint32_t height, std::uint32_t radius);

// Sets to 255 every canvas pixel under a non-zero pixel of the detection's mask, the canvas's
// pixel (0, 0) being page pixel (offset_x, offset_y). Pixels off the canvas are skipped; a
// malformed mask paints nothing.
void stamp_mask(page::Mask& canvas, const LayoutDetection& detection, std::uint32_t offset_x,
                std::uint32_t offset_y);

// Euclidean morphology: dilating sets every pixel within distance r of a set one; eroding keeps
// a set pixel only when no unset pixel lies within distance r (the canvas's outside counts as
// set, so a shape touching the edge is not eaten from that side).
page::Mask dilate_round(const page::Mask& mask, std::uint32_t radius);
page::Mask erode_round(const page::Mask& mask, std::uint32_t radius);

}  // namespace tovana::pipeline::stages::detection
