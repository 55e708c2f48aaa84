#pragma once
// What the cleaning stage reads of a page before it cleans: the page's image, its text mask and
// the cleanup layer an earlier run (or the user) left on it.
//
//   auto prepared = co_await inpainting::prepare(input);
//   if (inpainting::empty(prepared->mask)) ...;   // nothing to clean
//
// The text mask is the per-pixel maximum of the page's "text-mask" (written by detection) and
// "coo-mask" (when the page has one); in a region run only the pixels whose square meets the
// region count. Mask assets must have the page image's size.
//
// The cleanup layer is the first child of the page with a raster layer of kind cleanup. One the
// user made is theirs: the stage leaves such a page alone.
#include "pipeline/run/error.hpp"
#include "pipeline/run/image_cache.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/stage_input.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <optional>

namespace tovana::pipeline::stages::inpainting {

// The prepared page, owned by one run of the stage. Not an aggregate: it is handed between
// coroutines (see task.hpp on GCC 12).
class InpaintInput {
 public:
  InpaintInput(resize::Grey8 mask, images::SharedImage source,
               std::optional<scene::EntityId> cleanup)
      : mask(std::move(mask)), source(std::move(source)), cleanup(cleanup) {}

  // The source image's size; 0 where there is no text.
  resize::Grey8 mask;
  // Shared with the page's image cache.
  images::SharedImage source;
  // The page's cleanup layer, whoever made it.
  std::optional<scene::EntityId> cleanup;
};

// The first child of the page whose raster layer is of kind cleanup. A raster layer that cannot
// be read counts as none; an error of the children query is returned.
tl::expected<std::optional<scene::EntityId>, ErrorChain> cleanup_layer(
    const scene::Snapshot& snapshot, const scene::EntityId& page);

// Whether a cleanup layer among the page's children was made by the user. Children without a
// readable raster layer, with a paint layer, or without an entity origin are passed over.
tl::expected<bool, ErrorChain> user_cleanup(const StageInput& input);

// Folds `asset` into `mask` by a per-pixel maximum; both have the same size.
void fold_mask(resize::Grey8& mask, const resize::AnyImage& asset);

// Sets to 0 every pixel whose unit square does not overlap the bounds.
void keep_region(resize::Grey8& mask, const scope::Bounds& bounds);

// Whether every pixel is 0.
bool empty(const resize::Grey8& mask);

// Reads the page's source image ("page {} has no source image"), its cleanup layer and its text
// mask ("{} dimensions do not match page {}" for a mask asset of another size). The input must
// outlive the await.
runtime::Task<tl::expected<InpaintInput, ErrorChain>> prepare(const StageInput& input);

}  // namespace tovana::pipeline::stages::inpainting
