#pragma once
// Rendering one page of a snapshot in one language into a frame, in two phases. Compiling reads
// the scene on the calling task into the page's plan of layer drafts. Finishing turns the plan
// into nodes: a node of the previous frame or of the renderer's node cache with an equal
// descriptor is reused; fonts are prepared and page images loaded only for the nodes that must
// be built; those are built together in one job on the renderer's worker pool, where the frame
// is then assembled. A render fails as a whole: no node of a failed pass enters the node cache.
//
//   Frame frame = CO_TRY(co_await render(renderer, snapshot, page, language));
//
// The snapshot must outlive the returned tasks. A render may be dropped at any suspension; jobs
// already on the pool run to completion and their results are let go.

#include "renderer/frame/affected_dependencies.hpp"
#include "renderer/frame/frame.hpp"
#include "renderer/frame/renderer.hpp"
#include "renderer/frame/traversal.hpp"
#include "renderer/text/error.hpp"
#include "runtime/task.hpp"
#include "scene/components/text.hpp"
#include "scene/snapshot.hpp"

#include <optional>

namespace tovana::renderer {

// The page's plan: its checked size, the source image's draft, the balloon placements shared out
// among texts, then the drafts of the page's entity tree. Scene read errors pass through;
// InvalidInput for a page too large or of no size.
expected<CompiledPage, Error> compile(const TypesettingConfig& typesetting,
                                      const scene::Snapshot& snapshot, const scene::EntityId& page,
                                      const scene::LanguageTag& language);
// The same with the renderer's current settings.
expected<CompiledPage, Error> compile(const Renderer& renderer, const scene::Snapshot& snapshot,
                                      const scene::EntityId& page,
                                      const scene::LanguageTag& language);

// Keeps the frame as the renderer's answer to a render of its page and language from the
// snapshot's state with these settings.
void remember_frame(const Renderer& renderer, const Frame& frame, const scene::Snapshot& snapshot,
                    const TypesettingConfig& typesetting);

// The frame of a compiled page. With a previous frame, its nodes with equal descriptors are
// reused first; `affected` only counts the drafts a change touched, for the statistics.
runtime::Task<expected<Frame, Error>> finish(Renderer renderer, const scene::Snapshot& snapshot,
                                             CompiledPage page, std::optional<Frame> previous,
                                             std::shared_ptr<const AffectedDependencies> affected);

// In the "render" span: the remembered frame when the page was last rendered in the language from
// the snapshot's very state with equal settings, else compile, then finish without a previous
// frame, and remember the result.
runtime::Task<expected<Frame, Error>> render(Renderer renderer, const scene::Snapshot& snapshot,
                                             scene::EntityId page, scene::LanguageTag language);

}  // namespace tovana::renderer
