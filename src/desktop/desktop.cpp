/*
 * Runs the canvas operations. Each show call bumps the preparation under the canvas lock, waits
 * for the async show lock, checks again that it is still current, then looks up, renders or
 * updates a frame through the frame source. replace_frame installs the result and refuses any
 * preparation that is no longer current. Installed frames that are not previews fill the
 * page-frame cache, and an empty slot empties it. The cache is tagged with the edition text, so
 * frames lettered in an older edition are never added. The rasterizer is built once, lazily, on
 * the compute pool.
 */
#include "desktop/desktop.hpp"

#include "renderer/text/glyph_outlines.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace tovana::desktop {

namespace trace = runtime::trace;

namespace {

constexpr std::string_view kTarget = "tovana_desktop";

// Builds the native rasterizer over the HarfBuzz glyph outlines; a failure keeps only the message
// text of its error.
expected<SharedRasterizer, Error> make_gpu_rasterizer() {
  auto made = rasterizer::native::Rasterizer::create(renderer::harfbuzz_glyph_outlines());
  if (!made) return make_unexpected(Error::message(made.error().message()));
  return SharedRasterizer(std::move(*made));
}

}  // namespace

// A renderer error from the font folder passes through unchanged; the Desktop gets the GPU
// rasterizer maker, which runs only when rasterizer() is first called.
expected<std::shared_ptr<Desktop>, Error> Desktop::create(
    std::optional<std::filesystem::path> font_folder) {
  auto made = renderer::Renderer::with_font_folder(std::move(font_folder));
  if (!made) return make_unexpected(Error(std::move(made).error()));
  renderer::Renderer renderer = std::move(*made);
  std::shared_ptr<FrameSource> source = renderer_source(renderer);
  return std::make_shared<Desktop>(std::move(renderer), std::move(source), make_gpu_rasterizer);
}

Desktop::Desktop(renderer::Renderer renderer, std::shared_ptr<FrameSource> source,
                 RasterizerMaker make_rasterizer)
    : renderer_(std::move(renderer)),
      source_(std::move(source)),
      make_rasterizer_(std::move(make_rasterizer)),
      edition_(scene::LanguageTag::create("en").value()) {
  // The cache's edition starts equal to the edition, so frames rendered before any set_edition are
  // cached.
  page_frames_language_ = edition_.text();
}

// --- Preparations ---------------------------------------------------------------------------

std::uint64_t Desktop::request_preparation() {
  std::uint64_t preparation = 0;
  {
    std::unique_lock lock(canvas_mutex_);
    // The bump happens under the exclusive lock, so numbers are unique and increasing; since
    // preparation starts at 0, the first request gets 1.
    preparation = ++canvas_.preparation;
  }
  // Notified outside the lock; every waiter in preparation_superseded wakes and checks its number
  // again.
  preparation_notify_.notify_all();
  return preparation;
}

// Reads the number without bumping it, so work started with it is superseded by the next
// request_preparation and supersedes nothing itself.
std::uint64_t Desktop::background_request() const {
  std::shared_lock lock(canvas_mutex_);
  return canvas_.preparation;
}

bool Desktop::is_current_preparation(std::uint64_t preparation) const {
  std::shared_lock lock(canvas_mutex_);
  return canvas_.preparation == preparation;
}

// Every bump is followed by notify_all, so preparation 3 completes as soon as request 4 is made;
// the loop only checks again after each wake-up.
runtime::Task<> Desktop::preparation_superseded(std::uint64_t preparation) {
  for (;;) {
    // Registered before the check, so a bump in between still wakes this wait.
    auto woken = preparation_notify_.notified();
    if (!is_current_preparation(preparation)) co_return;
    co_await woken;
  }
}

bool Desktop::replace_frame(std::uint64_t preparation, std::optional<renderer::Frame> frame,
                            bool uncached) {
  // The frame is copied into `cached` before it moves into the canvas, so the cache can be filled
  // after the canvas lock is released.
  const bool empty = !frame.has_value();
  std::optional<renderer::Frame> cached;
  if (!empty && !uncached) cached = frame;
  std::optional<renderer::Frame> previous;
  {
    std::unique_lock lock(canvas_mutex_);
    // A stale preparation leaves generation, frame and cache untouched.
    if (canvas_.preparation != preparation) return false;
    // Every installation moves the generation, an empty slot included; from the maximum it goes to
    // 1, never 0.
    canvas_.generation = next_generation(canvas_.generation);
    // The old frame is kept in `previous` and destroyed only on return, outside the canvas lock.
    previous = std::exchange(canvas_.frame, std::move(frame));
    canvas_.uncached = uncached;
  }
  // The cache is touched only once the canvas lock is let go: the two are never held together.
  if (empty) {
    std::lock_guard lock(page_frames_mutex_);
    // Installing an empty slot drops every cached page frame.
    page_frames_.clear();
  } else if (cached) {
    cache_frame(std::move(*cached));
  }
  return true;
}

void Desktop::cache_frame(renderer::Frame frame) {
  std::lock_guard lock(page_frames_mutex_);
  // A rendering started before set_edition carries the old language and is dropped here rather
  // than cached under the new edition.
  if (frame->language != page_frames_language_) return;
  page_frames_.insert(std::move(frame));
}

bool Desktop::install_nothing(std::uint64_t preparation) {
  const bool installed = replace_frame_if_current(preparation, std::nullopt);
  // Retained nodes are discarded only when the empty slot was actually installed.
  if (installed) source_->discard_retained_nodes();
  return installed;
}

// --- Showing --------------------------------------------------------------------------------

runtime::Task<expected<bool, Error>> Desktop::show_page(scene::Snapshot snapshot,
                                                        std::optional<scene::EntityId> page) {
  trace::Span span(kTarget, trace::Level::kInfo, "show_page");
  // The bump comes before waiting for the show lock, so the preparation holding the lock sees
  // itself superseded at its next suspension and releases the lock.
  const std::uint64_t preparation = request_preparation();
  auto guard = co_await show_lock_.lock();
  // A newer request arrived while this one waited for the lock.
  if (!is_current_preparation(preparation)) co_return false;
  auto shown = co_await show_page_locked(preparation, snapshot, page);
  co_return shown;
}

runtime::Task<expected<bool, Error>> Desktop::show_page_locked(
    std::uint64_t preparation, const scene::Snapshot& snapshot,
    std::optional<scene::EntityId> page) {
  if (!is_current_preparation(preparation)) co_return false;
  // No page: the slot is emptied, and the result is whether that install happened.
  if (!page) co_return install_nothing(preparation);

  const storage::Revision revision = snapshot.revision();
  std::optional<renderer::Frame> cached;
  {
    std::lock_guard lock(page_frames_mutex_);
    // The cache is keyed by page and the snapshot's revision, so a frame of an older revision does
    // not match.
    cached = page_frames_.get(*page, revision);
  }
  // A cache hit installs without rendering.
  if (cached) co_return replace_frame_if_current(preparation, std::move(cached));

  // The edition is read once, so the whole rendering is lettered in one language even if
  // set_edition runs meanwhile.
  scene::LanguageTag language = edition();
  auto rendered =
      co_await await_preparation(preparation, source_->render(snapshot, *page, language));
  // An empty optional means superseded: nothing is installed and false is returned.
  if (!rendered) co_return false;
  // A render error keeps the shown frame and is returned as the error.
  if (!*rendered) co_return make_unexpected(Error(std::move(*rendered).error()));
  co_return replace_frame_if_current(preparation, std::move(**rendered));
}

runtime::Task<expected<bool, Error>> Desktop::synchronize(scene::Snapshot snapshot,
                                                          scene::Commit commit,
                                                          std::optional<scene::EntityId> page) {
  trace::Span span(kTarget, trace::Level::kInfo, "synchronize");
  const std::uint64_t preparation = request_preparation();
  auto guard = co_await show_lock_.lock();
  if (!is_current_preparation(preparation)) co_return false;

  const CanvasView view = canvas();
  const std::optional<renderer::Frame>& shown = view.frame;
  const bool other_page = shown && page && (*shown)->page != *page;
  // A full show happens when a frame is shown but no page is asked for, another page is shown,
  // nothing is shown but a page is asked for, or the shown frame is a preview.
  if ((shown && !page) || other_page || (!shown && page) || view.uncached) {
    auto full = co_await show_page_locked(preparation, snapshot, page);
    co_return full;
  }
  // The shown frame is already at or past the snapshot's revision, so there is nothing to apply.
  if (shown && storage::Revision((*shown)->revision) >= snapshot.revision()) co_return false;
  if (!shown) {
    // Nothing shown and nothing asked for: the empty slot is installed again, which moves the
    // generation, but the answer is false.
    install_nothing(preparation);
    co_return false;
  }

  std::optional<expected<renderer::Frame, renderer::Error>> made;
  // Contiguous means the commit starts at the shown frame's revision and ends at the snapshot's:
  // with a frame shown at 7, a commit from 7 to 8 and a snapshot at 8, the change is applied; with
  // a frame at 6, the page is rendered anew.
  const bool contiguous = commit.revision == snapshot.revision() &&
                          commit.change.base_revision == storage::Revision((*shown)->revision);
  if (contiguous) {
    made =
        co_await await_preparation(preparation, source_->update(*shown, snapshot, commit.change));
  } else {
    scene::LanguageTag language = edition();
    // Here a frame is shown and a page was asked for, since the other cases took the full show
    // above, so *page is set.
    made = co_await await_preparation(preparation, source_->render(snapshot, *page, language));
  }
  if (!made) co_return false;
  if (!*made) co_return make_unexpected(Error(std::move(*made).error()));
  co_return replace_frame_if_current(preparation, std::move(**made));
}

runtime::Task<> Desktop::clear() {
  const std::uint64_t preparation = request_preparation();
  auto guard = co_await show_lock_.lock();
  // A superseded clear installs nothing; the newer request decides what is shown.
  if (is_current_preparation(preparation)) install_nothing(preparation);
}

runtime::Task<expected<bool, Error>> Desktop::preview(scene::Snapshot snapshot,
                                                      scene::EntityId page) {
  trace::Span span(kTarget, trace::Level::kInfo, "preview");
  const std::uint64_t preparation = request_preparation();
  auto guard = co_await show_lock_.lock();
  if (!is_current_preparation(preparation)) co_return false;
  scene::LanguageTag language = edition();
  // A preview never consults the page-frame cache.
  auto rendered =
      co_await await_preparation(preparation, source_->render(snapshot, page, language));
  if (!rendered) co_return false;
  if (!*rendered) co_return make_unexpected(Error(std::move(*rendered).error()));
  // Installed as uncached, so it is not cached, and the next synchronize shows the page afresh
  // instead of updating the preview.
  co_return replace_frame(preparation, std::move(**rendered), true);
}

// --- Edition, rasterizer, memory ----------------------------------------------------------

void Desktop::set_edition(scene::LanguageTag edition) {
  bool changed = false;
  const std::string edition_text = edition.text();
  {
    std::lock_guard lock(edition_mutex_);
    // Tags are compared by their text, so an equal tag keeps the cache.
    changed = edition_.text() != edition_text;
    edition_ = std::move(edition);
  }
  // The cache lock is taken only after the edition lock is released.
  if (changed) {
    std::lock_guard lock(page_frames_mutex_);
    page_frames_.reset();
    // cache_frame compares against this text from now on.
    page_frames_language_ = edition_text;
  }
}

scene::LanguageTag Desktop::edition() const {
  std::lock_guard lock(edition_mutex_);
  return edition_;
}

runtime::Task<expected<SharedRasterizer, Error>> Desktop::make_rasterizer_on_pool() {
  // The maker may block until the device is ready, so it runs on the compute pool and not on the
  // runtime's thread.
  auto job = [this] { return make_rasterizer_(); };
  expected<SharedRasterizer, Error> made = co_await runtime::compute(job);
  co_return made;
}

runtime::Task<expected<SharedRasterizer, Error>> Desktop::rasterizer() {
  auto init = [this] { return make_rasterizer_on_pool(); };
  // get_or_try_init calls init only while the cell is empty.
  auto got = co_await rasterizer_.get_or_try_init(init);
  co_return got;
}

std::string Desktop::memory() const {
  std::size_t frames = 0;
  std::uint64_t resource_bytes = 0;
  {
    std::lock_guard lock(page_frames_mutex_);
    frames = page_frames_.size();
    std::unordered_set<rasterizer::ResourceId> seen;
    for (const PageFrameEntry& entry : page_frames_.entries()) {
      for (const rasterizer::PreparedResource& resource : entry.frame.prepared().resources) {
        // A resource shared by several cached frames is counted once, by its id.
        if (seen.insert(resource.id()).second) resource_bytes += resource.bytes().size();
      }
    }
  }
  const renderer::MemoryReport report = source_->memory();
  // Byte counts are shifted right by 20, giving whole mebibytes rounded down: 3,500,000 bytes
  // prints as 3.
  return fmt::format("frames={} frame_resources={}MB images={}/{}MB nodes={}/{}MB", frames,
                     resource_bytes >> 20, report.images, report.image_bytes >> 20, report.nodes,
                     report.node_bytes >> 20);
}

}  // namespace tovana::desktop
