/*
 * Holds the renderer's shared state and loads page images for it. A Renderer is a handle on one
 * Inner. Inner holds the current typesetting settings, the fonts, the image and node caches, the
 * recent frames, a table of image loads in progress, and a worker pool made on first use, each
 * behind its own lock. A background task swaps in new settings whenever the config cell changes.
 * Loading an image first checks the cache, then joins the blob's shared load, reads the bytes,
 * decodes them on the worker pool and fills the cache; each loader releases its table entry when
 * done.
 */
#include "renderer/frame/renderer.hpp"

#include "base/panic.hpp"
#include "runtime/join.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace tovana::renderer {

namespace {

using storage::BlobId;

// The settings slot is shared with the reload task, which must not keep the renderer alive.
struct TypesettingSlot {
  // Kept behind a shared pointer so readers load it atomically and can go on using old settings
  // after a reload.
  explicit TypesettingSlot(TypesettingConfig value)
      : current(std::make_shared<const TypesettingConfig>(std::move(value))) {}
  std::atomic<std::shared_ptr<const TypesettingConfig>> current;
};

// `changes` is subscribed before the task is spawned, so that a write made before the task first
// runs is not taken for the revision already seen.
runtime::Task<> reload_typesetting(config::Config<TypesettingConfig> cell,
                                   runtime::watch::Receiver<config::ConfigRevision> changes,
                                   std::shared_ptr<TypesettingSlot> slot) {
  for (;;) {
    bool changed = co_await changes.changed();
    // changed() gives false once no more changes can arrive, which ends the task.
    if (!changed) break;
    auto guard = cell.read();
    // A failed read is logged and the previous settings stay in effect.
    if (!guard) {
      runtime::trace::error("failed to reload typesetting", {{"error", guard.error().message}});
      continue;
    }
    // Readers that already loaded the old pointer keep it until they let it go.
    slot->current.store(std::make_shared<const TypesettingConfig>(guard->value()));
  }
}

Error backend(std::string message) {
  return Error(Error::Backend{Failure(std::move(message))});
}

}  // namespace

struct Renderer::Inner {
  Inner(TypesettingConfig typesetting, std::shared_ptr<Fonts> fonts, const CacheLimits& limits)
      : typesetting(std::make_shared<TypesettingSlot>(std::move(typesetting))),
        fonts(std::move(fonts)),
        images(limits.image_bytes),
        nodes(limits.nodes, limits.node_bytes) {}

  std::shared_ptr<TypesettingSlot> typesetting;
  std::shared_ptr<Fonts> fonts;
  Guarded<images::ImageCache> images;
  // The entries are weak, so the table never keeps a finished load alive; join_image_load replaces
  // an expired entry.
  Guarded<std::map<BlobId, std::weak_ptr<ImageLoad>>> image_loads;
  Guarded<NodeCache> nodes;
  Guarded<RecentFrames> recent;
  std::mutex workers_mutex;
  std::shared_ptr<runtime::ThreadPool> workers;  // guarded by workers_mutex
};

std::size_t worker_count(std::optional<std::size_t> available) {
  std::size_t n = available.value_or(2);
  // Clamped to between two and eight threads: no count gives 2, one processor gives 2, and sixteen
  // give 8.
  return std::min<std::size_t>(std::max<std::size_t>(n, 2), 8);
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has; hardware_concurrency is the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

expected<Renderer, Error> Renderer::with_font_folder(std::optional<std::filesystem::path> folder) {
  std::shared_ptr<const FontSet> set;
  if (folder) {
    // A set saved in the folder wins; with no folder or no saved set, the built-in set is used.
    if (auto saved = FontSet::saved(*folder)) set = std::make_shared<const FontSet>(*saved);
  }
  if (!set) set = FontSet::builtin();
  auto fonts = Fonts::with_set(std::move(set), std::move(folder));
  // An in-memory config holding default settings, so the reload task has a cell to watch.
  auto cell = config::Config<TypesettingConfig>::memory(TypesettingConfig{});
  return from_config_with_fonts(std::move(cell), std::move(fonts));
}

expected<Renderer, Error> Renderer::from_config_with_fonts(config::Config<TypesettingConfig> cell,
                                                           std::shared_ptr<Fonts> fonts) {
  std::optional<Renderer> renderer;
  {
    auto guard = cell.read();
    if (!guard) return make_unexpected(backend(guard.error().message));
    renderer = with_typesetting(guard->value(), std::move(fonts));
  }
  runtime::Runtime* rt = runtime::Runtime::current();
  // The reload task needs a running runtime to be spawned on, so without one the renderer is not
  // returned.
  if (!rt) {
    return make_unexpected(
        Error(Error::Backend{Failure("no async runtime is running on this thread")
                                 .context("the renderer requires the async runtime")}));
  }
  auto changes = cell.subscribe();
  rt->spawn(reload_typesetting(std::move(cell), std::move(changes), renderer->inner_->typesetting));
  return std::move(*renderer);
}

Renderer Renderer::with_typesetting(TypesettingConfig typesetting, std::shared_ptr<Fonts> fonts,
                                    CacheLimits limits) {
  return Renderer(std::make_shared<Inner>(std::move(typesetting), std::move(fonts), limits));
}

std::shared_ptr<const TypesettingConfig> Renderer::typesetting() const {
  return inner_->typesetting->current.load();
}

const std::shared_ptr<Fonts>& Renderer::fonts() const {
  return inner_->fonts;
}

expected<std::shared_ptr<runtime::ThreadPool>, Error> Renderer::workers() const {
  {
    std::lock_guard lock(inner_->workers_mutex);
    // Made on first use and then kept for the renderer's lifetime.
    if (inner_->workers) return inner_->workers;
  }
  std::size_t n = worker_count(available_processors());
  runtime::ThreadPoolOptions options;
  options.name_prefix = "tovana-render-";
  options.min_threads = n;
  options.max_threads = n;
  std::shared_ptr<runtime::ThreadPool> pool;
  try {
    // The pool is built outside the lock so other callers are not held up while threads start; a
    // constructor exception becomes a backend error.
    pool = std::make_shared<runtime::ThreadPool>(std::move(options));
  } catch (const std::exception& e) {
    return make_unexpected(backend(e.what()));
  }
  std::lock_guard lock(inner_->workers_mutex);
  // Another caller may have installed one meanwhile: keep that one.
  if (!inner_->workers) inner_->workers = std::move(pool);
  if (!inner_->workers) TOVANA_PANIC("renderer worker pool was initialized");
  return inner_->workers;
}

MemoryReport Renderer::memory() const {
  MemoryReport report;
  {
    // Each cache is locked on its own, so the two halves of the report may come from different
    // moments.
    std::lock_guard lock(inner_->images.mutex);
    report.images = inner_->images.value.size();
    report.image_bytes = inner_->images.value.used_bytes();
  }
  {
    std::lock_guard lock(inner_->nodes.mutex);
    report.nodes = inner_->nodes.value.size();
    report.node_bytes = inner_->nodes.value.used_bytes();
  }
  return report;
}

void Renderer::discard_retained_nodes() const {
  {
    std::lock_guard lock(inner_->nodes.mutex);
    // The recent frames are cleared too, because a remembered frame's layers hold nodes.
    inner_->nodes.value.clear();
  }
  std::lock_guard lock(inner_->recent.mutex);
  inner_->recent.value.clear();
}

std::optional<std::filesystem::path> Renderer::font_folder() const {
  return inner_->fonts->folder();
}

std::shared_ptr<const FontSet> Renderer::font_set() const {
  return inner_->fonts->set();
}

void Renderer::set_added_fonts(std::vector<std::string> families) const {
  inner_->fonts->set_added(std::move(families));
}

Guarded<RecentFrames>& Renderer::recent_frames() const {
  return inner_->recent;
}

Guarded<images::ImageCache>& Renderer::image_cache() const {
  return inner_->images;
}
Guarded<NodeCache>& Renderer::node_cache() const {
  return inner_->nodes;
}

std::shared_ptr<ImageLoad> Renderer::join_image_load(const BlobId& blob) const {
  auto& table = inner_->image_loads;
  std::lock_guard lock(table.mutex);
  // operator[] inserts an empty weak entry for a new blob; if the entry has expired, a fresh load
  // replaces it.
  auto& entry = table.value[blob];
  if (auto live = entry.lock()) return live;
  auto load = std::make_shared<ImageLoad>();
  entry = load;
  return load;
}

void Renderer::release_image_load(const BlobId& blob,
                                  const std::shared_ptr<ImageLoad>& load) const {
  auto& table = inner_->image_loads;
  std::lock_guard lock(table.mutex);
  // Counted under the table's lock, where every other loader takes its reference, so that no
  // loader can join between the count and the removal.
  if (load.use_count() != 1) return;
  auto it = table.value.find(blob);
  if (it == table.value.end()) return;
  auto current = it->second.lock();
  // The entry may already belong to a newer load of the same blob; only the caller's own load is
  // removed.
  if (current == load) {
    it->second.reset();
    current.reset();
    table.value.erase(it);
  }
}

bool Renderer::has_image_load(const BlobId& blob) const {
  auto& table = inner_->image_loads;
  std::lock_guard lock(table.mutex);
  return table.value.count(blob) != 0;
}

runtime::Task<expected<rasterizer::SharedBytes, Error>> SnapshotBlobs::read(BlobId blob) const {
  auto bytes = co_await snapshot_->read_blob(blob);
  if (!bytes) co_return make_unexpected(Error(std::move(bytes).error()));
  // Copies the bytes into a shared buffer that does not depend on the snapshot's read result.
  co_return rasterizer::SharedBytes::copy_of(bytes->span());
}

runtime::Task<expected<ImageMap, Error>> Renderer::load_images(
    const scene::Snapshot& snapshot, std::vector<storage::BlobId> blobs) const {
  SnapshotBlobs reader(snapshot);
  co_return co_await load_images(reader, std::move(blobs));
}

runtime::Task<expected<ImageMap, Error>> Renderer::load_images(
    const BlobReader& reader, std::vector<storage::BlobId> blobs) const {
  // The coroutine keeps its own copy of the handle, so Inner stays alive across suspensions even
  // if *this does not.
  Renderer self = *this;
  ImageMap images;
  std::vector<BlobId> missing;
  {
    auto& cache = self.inner_->images;
    std::lock_guard lock(cache.mutex);
    for (const BlobId& blob : blobs) {
      // Hits are taken during a single hold of the cache lock; only misses are loaded.
      if (auto hit = cache.value.get(blob)) {
        images.emplace(blob, std::move(hit));
      } else {
        missing.push_back(blob);
      }
    }
  }
  // Misses load in rounds of at most kImageChunk concurrent loads; an error in any round ends the
  // call, and later rounds never start.
  for (std::size_t start = 0; start < missing.size(); start += kImageChunk) {
    std::size_t end = std::min(missing.size(), start + kImageChunk);
    std::vector<runtime::Task<expected<std::pair<BlobId, images::SharedImage>, Error>>> loads;
    loads.reserve(end - start);
    for (std::size_t i = start; i < end; ++i)
      loads.push_back(self.load_image(reader, missing[i]));
    auto loaded = co_await runtime::try_join_all(std::move(loads));
    if (!loaded) co_return make_unexpected(std::move(loaded).error());
    for (auto& [blob, image] : *loaded)
      images.emplace(blob, std::move(image));
  }
  co_return images;
}

runtime::Task<expected<std::pair<BlobId, images::SharedImage>, Error>> Renderer::load_image(
    const BlobReader& reader, BlobId blob) const {
  using Loaded = std::pair<BlobId, images::SharedImage>;
  Renderer self = *this;
  // Loaders of one blob share a single ImageLoad whose gate admits one at a time, so a waiting
  // loader can use what the loader before it produced instead of decoding again.
  std::shared_ptr<ImageLoad> load = self.join_image_load(blob);
  runtime::SemaphorePermit permit = co_await load->gate.acquire();
  {
    auto& cache = self.inner_->images;
    std::lock_guard lock(cache.mutex);
    // A loader that waited at the gate may find the image already cached by the one before it.
    if (auto hit = cache.value.get(blob)) {
      permit.release();
      self.release_image_load(blob, load);
      co_return Loaded(blob, std::move(hit));
    }
  }
  {
    std::lock_guard lock(load->mutex);
    // The previous result is held weakly, so it is used only while something still holds the
    // image, for instance after the cache has evicted it.
    if (auto earlier = load->result.lock()) {
      permit.release();
      self.release_image_load(blob, load);
      co_return Loaded(blob, std::move(earlier));
    }
  }

  expected<Loaded, Error> outcome = make_unexpected(backend("image load did not run"));
  auto bytes = co_await reader.read(blob);
  if (!bytes) {
    outcome = make_unexpected(std::move(bytes).error());
  } else if (auto pool = self.workers(); !pool) {
    outcome = make_unexpected(std::move(pool).error());
  } else {
    std::shared_ptr<runtime::ThreadPool> workers = std::move(*pool);
    auto job = [blob, encoded = std::move(*bytes)] {
      return images::decode(blob, encoded, std::nullopt);
    };
    // Decoding runs on the worker pool, off the calling task; the encoded bytes move into the job.
    outcome = co_await runtime::run_on(*workers, job);
    if (outcome) {
      {
        auto& cache = self.inner_->images;
        std::lock_guard lock(cache.mutex);
        cache.value.insert(blob, outcome->second);
      }
      std::lock_guard lock(load->mutex);
      // Recorded on the load as well as in the cache, for loaders still waiting at the gate.
      load->result = outcome->second;
    }
  }
  // Every path out releases the permit before the table entry, letting the next waiter through.
  permit.release();
  self.release_image_load(blob, load);
  load.reset();
  co_return outcome;
}

}  // namespace tovana::renderer
