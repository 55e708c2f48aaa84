#pragma once
// Which lines and pages the reading stage reads. The rules read only the input's snapshot and
// write nothing; they report the scene's errors and the scope test's errors unchanged.
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

#include <vector>

namespace tovana::pipeline::stages::ocr {

// A text line the reading stage has to read.
struct OcrTarget {
  // The text region the line was recognized from.
  scene::EntityId region;
  scene::EntityId line;
  scene::Geometry geometry;
};

// The lines without source text recognized from the text regions in scope, in the snapshot's
// order. "text region {} has no geometry" for a text region without one.
tl::expected<std::vector<OcrTarget>, ErrorChain> targets(const StageInput& input);

// Skips a page with nothing to read.
tl::expected<bool, ErrorChain> skip(const StageInput& input);

}  // namespace tovana::pipeline::stages::ocr
