#pragma once
// The one page renderer of the process: a cheaply copied handle to shared state that every copy
// sees. It owns the typesetting settings (kept current by a background task), the font service,
// the worker pool on which the processor-heavy steps of rendering run, the cache of page images,
// the table through which concurrent loads of one image share a single read and decode, and the
// cache of built nodes.
//
//   auto renderer = TRY(Renderer::with_font_folder(folder));   // inside the async runtime
//   auto images = co_await renderer.load_images(SnapshotBlobs(snapshot), blobs);
//   auto [cached, image_bytes, nodes, node_bytes] = renderer.memory();
//
// Locks: the image cache, the node cache, the recent frames, the image-load table and each load's
// result each have a short mutex, never held across a suspension. When two are held together the
// image-load table's is taken last.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "base/try.hpp"
#include "config/config.hpp"
#include "rasterizer/shared_bytes.hpp"
#include "renderer/fonts/fonts.hpp"
#include "renderer/fonts/fontset.hpp"
#include "renderer/frame/config.hpp"
#include "renderer/frame/images.hpp"
#include "renderer/frame/node_cache.hpp"
#include "renderer/frame/recent_frames.hpp"
#include "renderer/text/error.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_pool.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

namespace tovana::rasterizer::native {
class Rasterizer;
}  // namespace tovana::rasterizer::native

namespace tovana::renderer {

// Counts and bytes of the two caches, in this order.
struct MemoryReport {
  std::uint64_t images = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t nodes = 0;
  std::uint64_t node_bytes = 0;
  friend bool operator==(const MemoryReport&, const MemoryReport&) = default;
};

// A value behind its own short mutex.
template <class T>
struct Guarded {
  template <class... A>
  explicit Guarded(A&&... a) : value(std::forward<A>(a)...) {}
  mutable std::mutex mutex;
  T value;
};

// The number of worker threads for `available` processors (none when that is unknown): at least
// 2, so that rendering runs in parallel on any machine, at most 8, so that it never takes every
// processor of a large one.
std::size_t worker_count(std::optional<std::size_t> available);

// The processors this process may run on, when that can be read.
std::optional<std::size_t> available_processors();

// The running load of one blob, shared by every loader of that blob: its gate lets one of them
// read and decode at a time, and its result lets later ones find an image the cache did not keep.
struct ImageLoad {
  std::mutex mutex;
  std::weak_ptr<const images::DecodedImage> result;  // guarded by mutex
  runtime::Semaphore gate{1};
};

// Where image loads read blobs from.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual runtime::Task<expected<rasterizer::SharedBytes, Error>> read(
      storage::BlobId blob) const = 0;
};

// The blobs of one snapshot's scope; the snapshot must outlive the reader. The bytes are copied
// into a buffer of their own, so that a mapped file is let go once the image is decoded.
class SnapshotBlobs final : public BlobReader {
 public:
  explicit SnapshotBlobs(const scene::Snapshot& snapshot) : snapshot_(&snapshot) {}
  runtime::Task<expected<rasterizer::SharedBytes, Error>> read(storage::BlobId blob) const override;

 private:
  const scene::Snapshot* snapshot_;
};

using ImageMap = std::map<storage::BlobId, images::SharedImage>;

// The sizes of the two caches; the defaults are the program's.
struct CacheLimits {
  std::uint64_t image_bytes = images::ImageCache::kDefaultBudget;
  std::uint64_t nodes = NodeCache::kDefaultMaxNodes;
  std::uint64_t node_bytes = NodeCache::kDefaultMaxBytes;
};

// Loads of at most this many missing blobs of one render are in flight at once.
inline constexpr std::size_t kImageChunk = 8;

class Renderer {
 public:
  // The saved font set of the folder (else the built-in one), its font service and the default
  // typesetting settings; then as from_config_with_fonts.
  static expected<Renderer, Error> with_font_folder(std::optional<std::filesystem::path> folder);
  // Reads the cell ("configuration read lock is poisoned" as a Backend source) and starts the
  // task that keeps the settings current. Backend when called outside an async runtime.
  static expected<Renderer, Error> from_config_with_fonts(config::Config<TypesettingConfig> cell,
                                                          std::shared_ptr<Fonts> fonts);
  // Starts no task and cannot fail.
  static Renderer with_typesetting(TypesettingConfig typesetting, std::shared_ptr<Fonts> fonts,
                                   CacheLimits limits = {});

  // The current settings; a reader keeps the value it loaded however long it needs it.
  std::shared_ptr<const TypesettingConfig> typesetting() const;
  const std::shared_ptr<Fonts>& fonts() const;

  // The worker pool, built by the first call that needs it. Backend when it cannot be built; the
  // next call tries again.
  expected<std::shared_ptr<runtime::ThreadPool>, Error> workers() const;

  // The two halves are read one after the other, not at one instant.
  MemoryReport memory() const;
  // Empties the node cache and forgets the recent frames; built nodes then live only in the
  // frames that callers hold.
  void discard_retained_nodes() const;
  std::optional<std::filesystem::path> font_folder() const;
  std::shared_ptr<const FontSet> font_set() const;
  void set_added_fonts(std::vector<std::string> families) const;

  // The family's sample (the text's words, or the family's name when there are none) drawn in
  // opaque black on a transparent background, 96 pixels high, as lossy WebP at quality 85
  // (font_preview.cpp). Every failure is FontResource: "no font found for family {}" for an
  // unknown family, "failed to rasterize the font preview" over the rasterizer's error. The
  // rasterizer is shared with the caller and used from the compute pool.
  runtime::Task<expected<std::vector<std::uint8_t>, Error>> font_preview(
      std::string family, std::optional<std::string> text,
      std::shared_ptr<rasterizer::native::Rasterizer> gpu) const;

  // The caches, for the rendering passes.
  Guarded<images::ImageCache>& image_cache() const;
  Guarded<NodeCache>& node_cache() const;
  Guarded<RecentFrames>& recent_frames() const;

  // Every requested blob (a sorted set) as an image: the cached ones in one pass under the cache's
  // lock, the rest through load_image in chunks of kImageChunk awaited together, each chunk after
  // the previous one. The first error ends the load and drops the rest of its chunk.
  runtime::Task<expected<ImageMap, Error>> load_images(const BlobReader& reader,
                                                       std::vector<storage::BlobId> blobs) const;
  runtime::Task<expected<ImageMap, Error>> load_images(const scene::Snapshot& snapshot,
                                                       std::vector<storage::BlobId> blobs) const;
  // One blob, read and decoded at most once at a time however many loads ask for it: a later
  // loader waits at the blob's gate and then finds the image in the cache or in the load.
  runtime::Task<expected<std::pair<storage::BlobId, images::SharedImage>, Error>> load_image(
      const BlobReader& reader, storage::BlobId blob) const;

  // Removes the blob's table entry when `load` is its last holder and the entry still names it.
  void release_image_load(const storage::BlobId& blob,
                          const std::shared_ptr<ImageLoad>& load) const;
  // Whether the image-load table has an entry for the blob, live or dead.
  bool has_image_load(const storage::BlobId& blob) const;

 private:
  struct Inner;
  explicit Renderer(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ImageLoad> join_image_load(const storage::BlobId& blob) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace tovana::renderer
