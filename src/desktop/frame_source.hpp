#pragma once
// Where the canvas gets its frames: the renderer of the process, or in tests a stand-in that
// decides when each rendering ends. The canvas only awaits these tasks; the work itself runs on
// the renderer's own worker pool.

#include "renderer/frame/frame.hpp"
#include "renderer/frame/renderer.hpp"
#include "renderer/text/error.hpp"
#include "runtime/task.hpp"
#include "scene/change.hpp"
#include "scene/components/text.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <memory>

namespace tovana::desktop {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // The page of the snapshot lettered in `language`. The snapshot outlives the task.
  virtual runtime::Task<expected<renderer::Frame, renderer::Error>> render(
      const scene::Snapshot& snapshot, scene::EntityId page, scene::LanguageTag language) = 0;
  // `previous` brought up to the snapshot after the commit that made `change`. The snapshot and
  // the change outlive the task.
  virtual runtime::Task<expected<renderer::Frame, renderer::Error>> update(
      renderer::Frame previous, const scene::Snapshot& snapshot, const scene::Change& change) = 0;
  // Lets go of the nodes kept for reuse, once the canvas shows nothing.
  virtual void discard_retained_nodes() = 0;
  virtual renderer::MemoryReport memory() const = 0;
};

// The renderer's own render and update.
std::shared_ptr<FrameSource> renderer_source(renderer::Renderer renderer);

}  // namespace tovana::desktop
