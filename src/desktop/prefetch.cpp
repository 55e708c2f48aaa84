#include "desktop/desktop.hpp"

namespace tovana::desktop {

runtime::Task<expected<bool, Error>> Desktop::prepare_page(scene::Snapshot snapshot,
                                                           scene::EntityId page) {
  // A prefetch takes the current number and starts no preparation of its own, so it supersedes
  // nothing, and any show, synchronize, clear or preview that comes while it runs supersedes it.
  const std::uint64_t preparation = background_request();
  auto guard = co_await lock_show();
  if (!is_current_preparation(preparation)) co_return false;

  const storage::Revision revision = snapshot.revision();
  const bool cached = with_page_frames(
      [&](PageFrameCache& cache) { return cache.get(page, revision).has_value(); });
  if (cached) co_return true;

  scene::LanguageTag language = edition();
  auto rendered = co_await await_preparation(preparation, render_page(snapshot, page, language));
  if (!rendered) co_return false;
  if (!*rendered) co_return make_unexpected(Error(std::move(*rendered).error()));
  if (!is_current_preparation(preparation)) co_return false;
  // A change of edition starts no preparation, so it does not supersede the prefetch: a frame
  // lettered in the edition before is not prepared for the one shown now. cache_frame refuses it
  // as well, should the edition change between this look and the insertion.
  if ((**rendered)->language != edition().text()) co_return false;
  cache_frame(std::move(**rendered));
  co_return true;
}

}  // namespace tovana::desktop
