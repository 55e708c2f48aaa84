#pragma once
// Compiling a page again after a change from the plan of its last compile, reading only what the
// change touched: when the change leaves the page's structure alone (which layers there are and
// in which order), the placements are shared out again only if the change touched what they were
// read from, and only the drafts that depend on a touched item, or whose placement moved, are
// made again. Every other draft is taken as it was. The result is the plan a full compile of the
// snapshot makes.
//
//   std::optional<CompiledPage> plan = CO_TRY(recompile(*frame->plan, settings, snapshot, touched));
//   if (!plan) plan = CO_TRY(compile(settings, snapshot, page, language));

#include "renderer/frame/affected_dependencies.hpp"
#include "renderer/frame/config.hpp"
#include "renderer/frame/traversal.hpp"
#include "renderer/text/error.hpp"
#include "scene/snapshot.hpp"

#include <optional>

namespace tovana::renderer {

// None when the plan cannot answer for the snapshot and the page must be compiled in full: a
// plan made otherwise than by compile, other typesetting fonts, a touched structure, or a draft
// that no longer draws or draws another kind of layer. Scene read errors pass through; a caller
// that wants the error of a full compile compiles in full.
expected<std::optional<CompiledPage>, Error> recompile(const CompiledPage& previous,
                                                       const TypesettingConfig& typesetting,
                                                       const scene::Snapshot& snapshot,
                                                       const AffectedDependencies& affected);

}  // namespace tovana::renderer
