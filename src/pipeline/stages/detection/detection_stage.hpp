#pragma once
// The detection stage's processor: finds a page's text, bubbles and panels (detect.hpp) and
// writes them in one pipeline edit stamped "dev.tovana.pipeline.detection" / "tovana": the
// earlier run's output in scope removed, the page's segmentation mark, the regions with their
// lines and links, and the closed text mask as the page's "text-mask" (the "bubble-mask" goes).
//
// Nothing is written on failure: the edit is dropped. What detection told the stage context (the
// page's image hash, its service id, an over-allowance mark) stays.
#include "pipeline/run/processor.hpp"
#include "pipeline/stages/detection/detect.hpp"
#include "pipeline/stages/detection/detection_output.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace tovana::pipeline::stages::detection {

class Processor : public StageProcessor {
 public:
  // `local` null: the stage context's detector.
  explicit Processor(std::shared_ptr<const service::detect::LocalDetector> local = nullptr)
      : local_(std::move(local)) {}

  std::string_view model() const override { return kModel; }
  tl::expected<bool, ErrorChain> skip(const StageInput& input) const override;
  runtime::Task<PatchResult> process(StageInput input) const override;

 private:
  std::shared_ptr<const service::detect::LocalDetector> local_;
};

// The text mask of the detections as a grey PNG of the page's size. In a region run, pixels
// whose square does not overlap the region keep the value of `current` (the page's text mask so
// far; none counts as 0), which must have the page's size: "existing text-mask dimensions do not
// match page {}". Processor work.
tl::expected<std::vector<std::uint8_t>, ErrorChain> text_mask_png(
    const LayoutDetections& detections, const std::optional<scope::Bounds>& region,
    const std::shared_ptr<const resize::AnyImage>& current, const scene::EntityId& page);

// Stores the PNG as the page's "text-mask" and removes its "bubble-mask", as
// "failed to write detection masks" over the edit's error.
tl::expected<void, ErrorChain> write_mask(scene::Edit& edit, const scene::EntityId& page,
                                          std::vector<std::uint8_t> png, std::uint32_t width,
                                          std::uint32_t height);

// The page's part of the edit: the regions of the detections (already narrowed to a region
// scope's), their links, and the text mask made from them beforehand (its failure included),
// all under "failed to write detection output".
tl::expected<void, ErrorChain> write_page(
    scene::Edit& edit, const StageInput& input, const LayoutDetections& detections,
    const scene::Generation& generation,
    tl::expected<std::vector<std::uint8_t>, ErrorChain> mask_png);

}  // namespace tovana::pipeline::stages::detection
