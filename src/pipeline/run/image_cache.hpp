#pragma once
// The page image cache: every stored image a page's jobs ask for is read and decoded once for as
// long as the cache lives, even when several jobs ask at the same moment.
//
//   auto images = std::make_shared<images::ImageCache>();  // one per page and run
//   auto source = co_await images->get(snapshot, "source", page);
//   if (!source) ...;                  // error: a bad role, an unreadable or undecodable blob
//   if (!*source) ...;                 // the page has no asset under "source"
//   const resize::AnyImage& image = **source;
//
// Images are keyed by blob, not by entity, so two assets of the same bytes share one decoded
// image. Entries are never dropped: the cache holds what it decoded until it is dropped itself.
// A failed read or decode leaves the entry empty, and the next caller (a waiting one included)
// tries again.
//
// Reading happens on the blocking pool and decoding on the compute pool; a second caller of an
// image being decoded waits without holding its thread. Any number of jobs may call get at once.
#include "pipeline/run/error.hpp"
#include "resize/image.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovana::pipeline::images {

// A decoded image in the layout its file had; callers convert it as they need.
using SharedImage = std::shared_ptr<const resize::AnyImage>;

class ImageCache {
 public:
  ImageCache() = default;
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The image under `role` of the entity, null when the entity has no asset there. Fails with
  // the role's own check, the snapshot's lookup or blob errors ("blob read task failed" among
  // them), or "failed to decode {role} image for entity {id}" over the decoder's message. The
  // snapshot must outlive the await.
  runtime::Task<tl::expected<SharedImage, ErrorChain>> get(const scene::Snapshot& snapshot,
                                                           std::string role,
                                                           scene::EntityId entity);

  // How many images the cache holds decoded.
  std::size_t images() const;

 private:
  using Cell = runtime::OnceCell<SharedImage>;

  std::shared_ptr<Cell> entry(const storage::BlobId& blob);

  mutable std::mutex mutex_;  // held only to find or add an entry
  std::map<storage::BlobId, std::shared_ptr<Cell>> entries_;
};

}  // namespace tovana::pipeline::images
