#pragma once
// Bringing a frame up to the revision after a commit, doing as little as it can: the same frame
// when nothing happened, the frame relabelled when the change touched nothing the page was drawn
// from, and otherwise the page compiled again and finished against the old frame, so that every
// node whose descriptor is unchanged is reused. Compiling again starts from the old frame's plan
// and drafts only what the change touched, unless the change reaches the page's structure.

#include "renderer/frame/frame.hpp"
#include "renderer/frame/renderer.hpp"
#include "renderer/text/error.hpp"
#include "runtime/task.hpp"
#include "scene/change.hpp"
#include "scene/snapshot.hpp"

namespace tovana::renderer {

// InvalidInput "renderer update is not contiguous: frame {}, change {} -> {}, snapshot {}" when
// the frame, the change and the snapshot do not follow one another. The snapshot and the change
// must outlive the task.
runtime::Task<expected<Frame, Error>> update(Renderer renderer, Frame previous,
                                             const scene::Snapshot& snapshot,
                                             const scene::Change& change);

}  // namespace tovana::renderer
