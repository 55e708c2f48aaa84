#pragma once
// The reading stage's processor: has the online service read the page's unread lines (the
// targets of ocr::targets) in one call, writes what came back as the lines' source text and role
// (read::write_lines), and marks every target's region with the direction of its text, all in one
// pipeline edit stamped "dev.tovana.pipeline.ocr" / "tovana".
//
// Every target is checked before anything is sent: a region without points, or one lying wholly
// outside the page image, fails the page. Nothing is written on failure.
#include "pipeline/run/processor.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/spatial.hpp"

#include <tl/expected.hpp>

namespace tovana::pipeline::stages::ocr {

class Processor : public StageProcessor {
 public:
  std::string_view model() const override { return kModel; }
  tl::expected<bool, ErrorChain> skip(const StageInput& input) const override;
  runtime::Task<PatchResult> process(StageInput input) const override;
};

// Vertical when the points' height is at least 1.15 times their width, horizontal otherwise (a
// square is horizontal).
scene::TextDirection direction_of(const scene::Geometry& geometry);

}  // namespace tovana::pipeline::stages::ocr
