#pragma once
// How the lines the service read enter the project: the read text as the line's source text and
// the kind of text as its role, without overwriting what the user corrected.
#include "pipeline/run/error.hpp"
#include "pipeline/stages/reading/read_line.hpp"
#include "scene/components/provenance.hpp"
#include "scene/edit.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <array>
#include <span>
#include <string_view>

namespace tovana::pipeline::read {

// The prefix of every role key: a role "dialogue" is written "dev.tovana.text.dialogue".
inline constexpr std::string_view kRolePrefix = "dev.tovana.text.";

// Where one read line goes: the box it was read in and the text content it belongs to.
class ReadTarget {
 public:
  ReadTarget(std::array<double, 4> bounds, scene::EntityId line) : bounds(bounds), line(line) {}

  std::array<double, 4> bounds;
  scene::EntityId line;
};

// Walks targets and lines together by position (as far as the shorter goes); an empty slot is
// passed over. For each line:
//  - the source text becomes the line's text as read, authored by `generation`, unless the user
//    wrote the present one; it keeps the present language, or takes the project's source
//    language (source_language) when it has none;
//  - the role becomes kRolePrefix + the kind trimmed of white space, unless the user or another
//    producer set the present one; a kind that is empty or holds anything but ASCII letters,
//    digits, "_" and "-" writes no role.
// The first error ends the call (a read of the snapshot, a missing text content, a write the
// edit refuses, a role key too long to be a name); what was written before stays in the edit.
tl::expected<void, ErrorChain> write_lines(scene::Edit& edit, const scene::Snapshot& snapshot,
                                           std::span<const ReadTarget> targets,
                                           const ReadLines& lines,
                                           const scene::Generation& generation);

}  // namespace tovana::pipeline::read
