/*
 * Backs the page image cache: get turns the entity's asset under the checked role into a blob,
 * entry hands back that blob's one cell, and the cell runs the read-then-decode step only while it
 * holds no image. The mutex covers just the map lookup, never an await.
 */
#include "pipeline/run/image_cache.hpp"

#include "base/try.hpp"
#include "pipeline/images/image_decode.hpp"
#include "runtime/thread_pool.hpp"
#include "scene/components/assets.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovana::pipeline::images {

std::shared_ptr<ImageCache::Cell> ImageCache::entry(const storage::BlobId& blob) {
  std::lock_guard lock(mutex_);
  // operator[] inserts a null pointer for an unseen blob, so the cell is made here once and every
  // later caller shares it.
  auto& cell = entries_[blob];
  if (!cell) cell = std::make_shared<Cell>();
  return cell;
}

std::size_t ImageCache::images() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Only cells that hold a value count; an empty or failed cell adds nothing.
  for (const auto& [blob, cell] : entries_)
    count += cell->get() != nullptr ? 1 : 0;
  return count;
}

runtime::Task<tl::expected<SharedImage, ErrorChain>> ImageCache::get(
    const scene::Snapshot& snapshot, std::string role, scene::EntityId entity) {
  auto checked = scene::AssetRole::create(role);
  if (!checked) co_return tl::make_unexpected(ErrorChain(checked.error()));
  auto asset = snapshot.asset(entity, *checked);
  if (!asset) co_return tl::make_unexpected(ErrorChain(asset.error()));
  // No asset under the role gives a null image, not an error, and adds no entry.
  if (!*asset) co_return SharedImage();
  const storage::BlobId blob = (*asset)->blob;
  std::shared_ptr<Cell> cell = entry(blob);

  // Captures snapshot, role, blob and entity by reference; the lambda is awaited before get
  // returns.
  auto init = [&]() -> runtime::Task<tl::expected<SharedImage, ErrorChain>> {
    auto bytes = co_await snapshot.read_blob(blob);
    if (!bytes) co_return tl::make_unexpected(ErrorChain(bytes.error()));
    // The job owns the bytes and lets go of them as soon as it has decoded them.
    auto job = [held = std::move(*bytes)]() mutable {
      auto decoded = decode(held.span());
      held = storage::Bytes();
      return decoded;
    };
    auto decoded = co_await runtime::compute(job);
    if (!decoded) {
      co_return tl::make_unexpected(
          ErrorChain(std::move(decoded).error())
              .context(fmt::format("failed to decode {} image for entity {}", role,
                                   entity.to_string())));
    }
    co_return std::make_shared<const resize::AnyImage>(std::move(*decoded));
  };
  auto image = co_await cell->get_or_try_init(init);
  co_return image;
}

}  // namespace tovana::pipeline::images
