#pragma once
// Which pages need the detection stage. The rule reads only the input's snapshot and writes
// nothing; it reports the scene's errors and the scope test's errors unchanged. Each stage keeps
// its rules in its own folder, defined beside its processor.
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

namespace tovana::pipeline::stages::detection {

// Skips a whole page whose segmentation was made under its current masks, and any page with a
// text region in scope (one the user drew counts as well).
tl::expected<bool, ErrorChain> skip(const StageInput& input);

// Whether the entity is a region of the text kind: what detection found to read.
tl::expected<bool, ErrorChain> is_text_region(const scene::Snapshot& snapshot,
                                              const scene::EntityId& entity);

}  // namespace tovana::pipeline::stages::detection
