#pragma once
// Which lines and pages the translation stage translates. The rules read only the input's
// snapshot and write nothing; they report the scene's errors and the scope test's errors
// unchanged.
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

namespace tovana::pipeline::stages::translation {

// Whether the line is in scope, or was recognized from a region that is.
tl::expected<bool, ErrorChain> covers(const StageInput& input, const scene::EntityId& entity);

// Whether the page holds a line to translate: a text content covered by the scope, with source
// text that is not blank.
tl::expected<bool, ErrorChain> has_lines(const StageInput& input);

// A page of the run's script always runs; any other page skips when it has no line to translate.
tl::expected<bool, ErrorChain> skip(const StageInput& input);

}  // namespace tovana::pipeline::stages::translation
