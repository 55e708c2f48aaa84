#pragma once
// The detection stage's work on one page: the local detector's boxes merged with the online
// segmentation into the page's detections.
//
//   masked page ──► local detector (compute pool) ──► text boxes, panel boxes ─┐
//        └────────► segment_input ──► the service's segmentation ──► polygons ─┴─► layout::plan
//                                                                  (compute pool) ─► to_detections
//
// Everything that touches pixels (masking, the detector, the JPEG, the planner and the masks of
// the detections) runs on the compute pool, never on an async worker.
#include "detector/detection.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/stages/detection/detection_output.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tovana::pipeline::stages::service::detect {

// Where the stage's local boxes come from: the stage context's detector unless one is given. A
// test gives its own to feed boxes without the models.
class LocalDetector {
 public:
  virtual ~LocalDetector() = default;
  // Synchronous processor work; called on the compute pool.
  virtual tl::expected<std::vector<detector::Detection>, ErrorChain> detect(
      const resize::AnyImage& image) const = 0;
};

// The image a page is segmented from: at most 1600 pixels on its longer side, RGB, JPEG quality
// 75, with the scale that maps page pixels onto it.
class SegmentInput {
 public:
  SegmentInput(std::vector<std::uint8_t> jpeg, float scale) : jpeg(std::move(jpeg)), scale(scale) {}
  std::vector<std::uint8_t> jpeg;
  float scale = 1;
};
tl::expected<SegmentInput, ErrorChain> segment_input(const resize::AnyImage& image);

// The planner's texts as detections with pixel masks, bubbles first (only those a text is in),
// then one text per segment, then one panel per panel box, all clamped to the grey page. Pure.
detection::LayoutDetections to_detections(const resize::Grey8& grey, const page::PageLayout& layout,
                                          std::span<const page::Polygon> glyphs,
                                          std::span<const page::Box> panels);

// The page's detections. Fails with "Tovana is not set up (no context installed)", the
// detector's load error, "text detection failed" over the detector's error, or the service's
// error unchanged. Remembers the page's image hash, its service id and an over-allowance mark in
// the stage context. `local` null: the context's detector.
runtime::Task<tl::expected<detection::LayoutDetections, ErrorChain>> detect(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image,
    bool script, std::shared_ptr<const LocalDetector> local);

}  // namespace tovana::pipeline::stages::service::detect
