/*
 * Reads what cleaning needs from a page: its source image, its first cleanup-layer child, and a
 * text mask folded from the text-mask and coo-mask assets. prepare awaits the source image and
 * finds the cleanup layer. It then reads each mask role in turn, failing on a read error or a size
 * mismatch and skipping any role the page lacks. In a region run it finally zeroes the mask
 * outside the region. cleanup_layer and user_cleanup both walk the page's children through
 * is_cleanup.
 */
#include "pipeline/stages/cleaning/inpainting_input.hpp"

#include "base/try.hpp"
#include "pipeline/images/pixels.hpp"
#include "runtime/thread_pool.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/structure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tovana::pipeline::stages::inpainting {
namespace {

// A child's raster layer when it is a cleanup layer; one that does not read is no layer.
bool is_cleanup(const scene::Snapshot& snapshot, const scene::EntityId& child) {
  const auto raster = snapshot.component<scene::RasterLayer>(child);
  // raster wraps an optional layer, so a read error and an absent layer both give false.
  return raster && *raster && (*raster)->kind == scene::RasterLayerKind::Cleanup;
}

void fold_grey(resize::Grey8& mask, const resize::Grey8& grey) {
  std::vector<std::uint8_t>& out = mask.samples();
  const std::vector<std::uint8_t>& in = grey.samples();
  // Per-pixel maximum, so a pixel marked by either mask stays marked; for example, 0 and 200 give
  // 200.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::max(out[i], in[i]);
}

}  // namespace

tl::expected<std::optional<scene::EntityId>, ErrorChain> cleanup_layer(
    const scene::Snapshot& snapshot, const scene::EntityId& page) {
  const scene::ChildRange children = TRY(snapshot.children(page));
  for (const scene::EntityId& child : children)
    if (is_cleanup(snapshot, child)) return std::optional<scene::EntityId>(child);
  return std::optional<scene::EntityId>();
}

tl::expected<bool, ErrorChain> user_cleanup(const StageInput& input) {
  const scene::ChildRange children = TRY(input.snapshot.children(input.page));
  for (const scene::EntityId& child : children) {
    if (!is_cleanup(input.snapshot, child)) continue;
    const std::optional<scene::EntityOrigin> origin =
        TRY(input.snapshot.component<scene::EntityOrigin>(child));
    // Unlike cleanup_layer, any user-made cleanup layer counts here, not only the first one, while
    // a child without an origin is not treated as the user's.
    if (origin && origin->origin.is_user()) return true;
  }
  return false;
}

void fold_mask(resize::Grey8& mask, const resize::AnyImage& asset) {
  // A grey asset, the usual case, is read where it lies.
  if (const auto* grey = std::get_if<resize::Grey8>(&asset)) {
    fold_grey(mask, *grey);
    return;
  }
  // Any other format is first converted to a temporary grey image.
  fold_grey(mask, pixels::to_grey8(asset));
}

void keep_region(resize::Grey8& mask, const scope::Bounds& bounds) {
  for (std::uint32_t row = 0; row < mask.height(); ++row) {
    for (std::uint32_t col = 0; col < mask.width(); ++col) {
      // Zero means no text, so pixels outside the region drop out of the mask.
      if (!bounds.touches_pixel(col, row)) mask.at(col, row) = 0;
    }
  }
}

bool empty(const resize::Grey8& mask) {
  const std::vector<std::uint8_t>& samples = mask.samples();
  return std::all_of(samples.begin(), samples.end(), [](std::uint8_t v) { return v == 0; });
}

runtime::Task<tl::expected<InpaintInput, ErrorChain>> prepare(const StageInput& input) {
  auto source = co_await source_image(input);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  const images::SharedImage image = *std::move(source);
  auto cleanup = cleanup_layer(input.snapshot, input.page);
  if (!cleanup) co_return tl::make_unexpected(std::move(cleanup).error());

  const std::uint32_t width = resize::width_of(*image);
  const std::uint32_t height = resize::height_of(*image);
  resize::Grey8 mask(width, height);
  constexpr std::array<std::string_view, 2> kRoles = {scene::AssetRole::kTextMask,
                                                      scene::AssetRole::kCooMask};
  for (std::string_view role : kRoles) {
    // A role the page has no image for reads as empty and is skipped below.
    auto read = co_await input.images->get(input.snapshot, std::string(role), input.page);
    if (!read) co_return tl::make_unexpected(std::move(read).error());
    if (!*read) continue;
    const images::SharedImage asset = *std::move(read);
    // The check fails before folding, because fold_grey indexes both buffers by the same sample
    // position.
    if (resize::width_of(*asset) != width || resize::height_of(*asset) != height) {
      co_return tl::make_unexpected(ErrorChain(
          fmt::format("{} dimensions do not match page {}", role, input.page.to_string())));
    }
    fold_mask(mask, *asset);
  }
  if (input.region) keep_region(mask, *input.region);
  co_return InpaintInput(std::move(mask), image, *cleanup);
}

}  // namespace tovana::pipeline::stages::inpainting
