#pragma once
// Desktop: the native side's canvas. It keeps one frame current while requests to show something
// overlap: each request (a page, the page after a commit, a preview, nothing) starts a
// preparation, and a newer one supersedes every older one, which then stops rendering and
// installs nothing. Installing a frame (or an empty slot) moves the generation under which the
// interface fetches the frame's packets.
//
//   auto desktop = TRY(Desktop::create(font_folder));        // inside the async runtime
//   bool shown = CO_TRY(co_await desktop->show_page(snapshot, page));
//   if (shown) channel.send(desktop->canvas_state());
//
// The Desktop publishes nothing itself: after each operation the caller reads canvas_state and
// sends it on.
//
// Locks, each short and never held with another nor across an await:
//   - the canvas lock (read-write) over generation, frame, preparation and uncached;
//   - the page-frame mutex over the page-frame cache;
//   - the edition mutex over the edition.
// The show lock is an async mutex held across the awaits of one preparation: show_page,
// synchronize, clear, preview and prepare_page look up, render and install one at a time. A newer
// request bumps the preparation before it waits for the show lock, so the older one drops its
// rendering at its next suspension and lets the lock go.

#include "desktop/error.hpp"
#include "desktop/frame_source.hpp"
#include "desktop/page_frame_cache.hpp"
#include "rasterizer/native.hpp"
#include "rasterizer/prepared.hpp"
#include "renderer/frame/frame.hpp"
#include "renderer/frame/renderer.hpp"
#include "runtime/join.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/task.hpp"
#include "scene/components/text.hpp"
#include "scene/id.hpp"
#include "scene/session.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovana::desktop {

// The records the canvas reports to the interface and reads back (canvas_state.hpp).
struct CanvasState;
struct TransformFrame;
struct TransformedGeometry;

// The generation after `generation`: one more, except that 0 is skipped when it wraps.
constexpr std::uint64_t next_generation(std::uint64_t generation) {
  return generation == std::numeric_limits<std::uint64_t>::max() ? 1 : generation + 1;
}

// The four values under the canvas lock, as one consistent reading.
struct CanvasView {
  CanvasView() = default;
  std::uint64_t generation = 0;          // the installation last made; 0 only before the first
  std::optional<renderer::Frame> frame;  // the shown frame
  std::uint64_t preparation = 0;         // the current preparation's number
  bool uncached = false;  // the shown frame is a preview, not in the page-frame cache
};

using SharedRasterizer = std::shared_ptr<rasterizer::native::Rasterizer>;
// Makes the process's rasterizer; run on the compute pool, it may block until the device is ready.
using RasterizerMaker = std::function<expected<SharedRasterizer, Error>()>;

class Desktop {
 public:
  // The renderer of the font folder (Renderer::with_font_folder; its error when it cannot be
  // built) and the GPU rasterizer with the renderer's glyph outlines. Inside the async runtime.
  static expected<std::shared_ptr<Desktop>, Error> create(
      std::optional<std::filesystem::path> font_folder);
  // Frames come from `source`; `make_rasterizer` is called on first use of rasterizer().
  Desktop(renderer::Renderer renderer, std::shared_ptr<FrameSource> source,
          RasterizerMaker make_rasterizer);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // --- Preparations -----------------------------------------------------------------------

  // Starts a preparation, superseding every older one, and returns its number.
  std::uint64_t request_preparation();
  // The current number, without starting a preparation: a background preparation supersedes
  // nothing and any later request supersedes it.
  std::uint64_t background_request() const;
  bool is_current_preparation(std::uint64_t preparation) const;
  // Completes once `preparation` is no longer current.
  runtime::Task<> preparation_superseded(std::uint64_t preparation);
  // The work's result while `preparation` stays current; nothing, with the work dropped
  // unfinished, once it is superseded. Supersession is looked at first on every wake-up, and a
  // result that arrives after a newer request is dropped too.
  template <class T>
  runtime::Task<std::optional<T>> await_preparation(std::uint64_t preparation,
                                                    runtime::Task<T> work);

  // Installs the frame (none: an empty slot) when `preparation` is current; true when it did.
  // Installing moves the generation; an installed frame that is not `uncached` goes into the
  // page-frame cache, and an empty slot empties the cache.
  bool replace_frame(std::uint64_t preparation, std::optional<renderer::Frame> frame,
                     bool uncached);
  bool replace_frame_if_current(std::uint64_t preparation, std::optional<renderer::Frame> frame) {
    return replace_frame(preparation, std::move(frame), false);
  }

  // --- Showing ----------------------------------------------------------------------------
  // True when the call installed a frame (or emptied the slot) and so moved the generation; false
  // when it was superseded or had nothing to do. False is no failure.

  // The page of the snapshot, from the page-frame cache or rendered; no page: nothing.
  runtime::Task<expected<bool, Error>> show_page(scene::Snapshot snapshot,
                                                 std::optional<scene::EntityId> page);
  // Brings the shown page up to the snapshot after `commit`: updates the shown frame when the
  // commit leads straight from it, renders when it does not, shows the page afresh when another
  // page (or a preview) is shown. A render error keeps the shown frame.
  runtime::Task<expected<bool, Error>> synchronize(scene::Snapshot snapshot, scene::Commit commit,
                                                   std::optional<scene::EntityId> page);
  // Shows nothing.
  runtime::Task<> clear();
  // Shows a rendering of an uncommitted snapshot, neither looked up in nor put into the cache.
  runtime::Task<expected<bool, Error>> preview(scene::Snapshot snapshot, scene::EntityId page);

  // --- Edition, rasterizer, memory -------------------------------------------------------

  // Another edition (compared byte for byte) resets the page-frame cache; the shown frame stays
  // until the caller shows the page again.
  void set_edition(scene::LanguageTag edition);
  scene::LanguageTag edition() const;
  // The process's rasterizer, made on the compute pool by the first call; a failed attempt leaves
  // it unmade and the next call tries again. Callers that come meanwhile wait for the attempt.
  runtime::Task<expected<SharedRasterizer, Error>> rasterizer();
  // "frames={} frame_resources={}MB images={}/{}MB nodes={}/{}MB".
  std::string memory() const;
  const renderer::Renderer& renderer() const { return renderer_; }

  // --- Canvas state and transforms (canvas_state.cpp, transforms.cpp) ----------------------

  // What the canvas shows, for the interface. Cannot fail.
  CanvasState canvas_state() const;
  // The new geometries of the elements moved on the canvas, checked against the shown frame.
  expected<std::vector<TransformedGeometry>, Error> transform_geometries(
      storage::Revision expected_revision, const std::vector<TransformFrame>& elements) const;

  // --- Packets and prefetch (packets.cpp, prefetch.cpp) ------------------------------------

  // The cached frame of this page and revision: "canvas page {} at revision {} is not prepared".
  expected<renderer::Frame, Error> page_frame(const scene::EntityId& page,
                                              storage::Revision revision);
  // The shown frame when `generation` is current: "canvas generation {} is stale; current
  // generation is {}", then "there is no prepared canvas frame".
  expected<renderer::Frame, Error> frame_at_generation(std::uint64_t generation) const;
  expected<std::vector<std::uint8_t>, Error> page_manifest_bytes(const scene::EntityId& page,
                                                                 storage::Revision revision);
  expected<std::vector<std::uint8_t>, Error> page_resource_bytes(
      const scene::EntityId& page, storage::Revision revision,
      const rasterizer::ResourceId& resource);
  expected<std::vector<std::uint8_t>, Error> frame_manifest_bytes(std::uint64_t generation) const;
  expected<std::vector<std::uint8_t>, Error> frame_resource_bytes(
      std::uint64_t generation, const rasterizer::ResourceId& resource) const;
  // Renders the page into the page-frame cache without showing it; true when it is cached, false
  // when a newer request superseded it.
  runtime::Task<expected<bool, Error>> prepare_page(scene::Snapshot snapshot, scene::EntityId page);

  // --- Building blocks of the operations above -------------------------------------------

  // Calls `f` with the canvas values under the canvas read lock and returns what it returns; an
  // installation waits until `f` is done. `f` takes no other lock of the Desktop.
  template <class F>
  decltype(auto) with_canvas(F&& f) const {
    std::shared_lock lock(canvas_mutex_);
    return std::forward<F>(f)(static_cast<const CanvasView&>(canvas_));
  }
  // A copy of the canvas values, read at one instant.
  CanvasView canvas() const {
    std::shared_lock lock(canvas_mutex_);
    return canvas_;
  }
  // Calls `f` with the page-frame cache under its mutex. `f` takes no other lock of the Desktop.
  template <class F>
  decltype(auto) with_page_frames(F&& f) {
    std::lock_guard lock(page_frames_mutex_);
    return std::forward<F>(f)(page_frames_);
  }
  template <class F>
  decltype(auto) with_page_frames(F&& f) const {
    std::lock_guard lock(page_frames_mutex_);
    return std::forward<F>(f)(static_cast<const PageFrameCache&>(page_frames_));
  }
  // Puts the frame into the page-frame cache, unless it was lettered in another edition than the
  // cache holds: a rendering that began before the edition changed must not come back as a frame
  // of the new edition.
  void cache_frame(renderer::Frame frame);
  // `co_await desktop.lock_show()` yields the show lock's guard.
  runtime::AsyncMutex::LockAwaiter lock_show() { return show_lock_.lock(); }
  // The page of the snapshot in `language`, from the frame source. The snapshot outlives the task.
  runtime::Task<expected<renderer::Frame, renderer::Error>> render_page(
      const scene::Snapshot& snapshot, scene::EntityId page, scene::LanguageTag language) {
    return source_->render(snapshot, page, std::move(language));
  }

 private:
  // show_page's work once the show lock is held.
  runtime::Task<expected<bool, Error>> show_page_locked(std::uint64_t preparation,
                                                        const scene::Snapshot& snapshot,
                                                        std::optional<scene::EntityId> page);
  // Empties the slot; on success the renderer lets go of its retained nodes.
  bool install_nothing(std::uint64_t preparation);
  // One attempt of make_rasterizer_, on the compute pool.
  runtime::Task<expected<SharedRasterizer, Error>> make_rasterizer_on_pool();

  renderer::Renderer renderer_;
  std::shared_ptr<FrameSource> source_;
  RasterizerMaker make_rasterizer_;
  runtime::OnceCell<SharedRasterizer> rasterizer_;

  mutable std::shared_mutex canvas_mutex_;
  CanvasView canvas_;  // guarded by canvas_mutex_

  mutable std::mutex page_frames_mutex_;
  PageFrameCache page_frames_;        // guarded by page_frames_mutex_
  std::string page_frames_language_;  // the edition of its entries; guarded by page_frames_mutex_

  mutable std::mutex edition_mutex_;
  scene::LanguageTag edition_;  // guarded by edition_mutex_

  runtime::AsyncMutex show_lock_;
  runtime::Notify preparation_notify_;  // signalled after every bump of the preparation
};

template <class T>
runtime::Task<std::optional<T>> Desktop::await_preparation(std::uint64_t preparation,
                                                           runtime::Task<T> work) {
  // select runs both as tasks of their own and lets the first one win a tie, so a supersession
  // that has happened is never outrun by a rendering that finished at the same time.
  auto raced = co_await runtime::select(preparation_superseded(preparation), std::move(work));
  if (raced.index() == 0) co_return std::nullopt;
  if (!is_current_preparation(preparation)) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(raced)));
}

}  // namespace tovana::desktop
