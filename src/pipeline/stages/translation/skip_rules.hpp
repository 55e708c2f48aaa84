#pragma once
// Which pages need the detection, reading and translation stages, and the lists those rules are
// made of. The rules read only the input's snapshot and write nothing; they report the scene's
// errors and the scope test's errors unchanged.
//
// The cleaning stage has its rule next to its own processor.
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

#include <vector>

namespace tovana::pipeline::stages {

namespace detection {
// Skips a whole page whose segmentation was made under its current masks, and any page with a
// text region in scope (one the user drew counts as well).
tl::expected<bool, ErrorChain> skip(const StageInput& input);
}  // namespace detection

namespace ocr {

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

}  // namespace ocr

namespace translation {

// Whether the line is in scope, or was recognized from a region that is.
tl::expected<bool, ErrorChain> covers(const StageInput& input, const scene::EntityId& entity);

// Whether the page holds a line to translate: a text content covered by the scope, with source
// text that is not blank.
tl::expected<bool, ErrorChain> has_lines(const StageInput& input);

// A page of the run's script always runs; any other page skips when it has no line to translate.
tl::expected<bool, ErrorChain> skip(const StageInput& input);

}  // namespace translation

}  // namespace tovana::pipeline::stages
