#pragma once
// The retouch: text drawn on the artwork, where the local cleaner cannot rebuild the picture, is
// redrawn by the online service block by block.
//
// A page's blocks are its text regions whose text lies on the art: an automatic region that the
// local cleaning would leave on the art, or a region the user outlined on a background that is
// not plain. The user picks blocks of one page; `retouch` then sends a crop around each chosen
// block to the service, waits for the redrawn crop, aligns it with the page and pastes it into
// the page's text-free image. A block that fails stays as it was and gets a note saying why
// (`block_refunded` when its credit came back, `block_used` when it was spent); the other blocks
// go on.
//
//   auto text_free = co_await clean::retouch(input, source);
//   if (*text_free) asset = clean::encode_text_free((*text_free)->image);
#include "page/clean.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/image_cache.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/stages/cleaning/text_free_encode.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

inline constexpr std::string_view kNothingToRetouch = "this run retouches nothing";
inline constexpr std::string_view kBlockGone = "a chosen block is no longer on the page";
inline constexpr std::string_view kNoBlockChosen =
    "no block was chosen; there is nothing to retouch";
inline constexpr std::string_view kCropFailed =
    "a retouch's crop failed; its blocks stay as they were";
inline constexpr std::string_view kEmptyBlock = "the block covers no pixel of the page";

// One block of a page. Not an aggregate: blocks travel through coroutines.
class Block {
 public:
  Block(std::string source, scene::EntityId region, ::tovana::page::PixelRect area, bool retouched)
      : source(std::move(source)), region(region), area(area), retouched(retouched) {}

  // The region's source text.
  std::string source;
  // The text region.
  scene::EntityId region;
  // The part of the page the text occupies, in page pixels.
  ::tovana::page::PixelRect area;
  // Whether the page's stored text-free image already covers the area.
  bool retouched = false;

  friend bool operator==(const Block&, const Block&) = default;
};

// A crop as it is sent to the service: a PNG of width x height pixels.
class CropJob {
 public:
  CropJob(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height)
      : png(std::move(png)), width(width), height(height) {}

  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The page's blocks, in the order of its text regions (`text_regions`). `source` is the page's
// own image. Fails with the errors of gathering the regions, of loading the text-free image and
// of reading a block's source text. The input and the source must outlive the await.
runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> blocks(const StageInput& input,
                                                                   const resize::AnyImage& source);

// The blocks of a page as the interface lists them, by the same rule, for the edition of
// `language`: the page's source image is read from the snapshot.
runtime::Task<tl::expected<std::vector<Block>, ErrorChain>> page_blocks(scene::Snapshot snapshot,
                                                                        scene::EntityId page,
                                                                        std::string language);

// The part of a width x height page cropped around a block's area: grown on every side by half
// the area's longer side, clamped to the page.
::tovana::page::PixelRect crop_area(const ::tovana::page::PixelRect& block, std::uint32_t width,
                                    std::uint32_t height);

// The size a crop of w x h pixels is sent at (see prepare_crop). w and h are not 0.
std::pair<std::uint32_t, std::uint32_t> crop_size(std::uint32_t w, std::uint32_t h);

// The crop of `area` from the page, resized for the service: scaled down to at most 3840 pixels
// on its longer side and 8,294,400 pixels in all, or, when that leaves fewer than 655,360
// pixels, enlarged to at least that many; both sides are multiples of 16. Fails with the PNG
// encoder's message, or when the area is empty.
tl::expected<CropJob, ErrorChain> prepare_crop(const resize::Rgb8& page,
                                               const ::tovana::page::PixelRect& area);

// Pastes a redrawn crop of `area` into `text_free`: the crop is resized to the area (and made
// grey when `grey`), put into a copy of the page, aligned with the page on the artwork around
// the blocks, and the aligned pixels of the area are copied. Fails when the redrawn image is
// empty or the text-free image is not of the page's size.
tl::expected<void, ErrorChain> put_back(const resize::Rgb8& page, resize::Rgb8& text_free,
                                        const ::tovana::page::PixelRect& area,
                                        std::span<const ::tovana::page::PixelRect> block_areas,
                                        const resize::AnyImage& redrawn, bool grey);

// Whether every pixel has |red - blue| < 3: the redrawn crops of such a page are stored grey.
bool grey_page(const resize::Rgb8& page);

// Redraws the input's chosen blocks (its `retouch` request) and returns the page's new text-free
// image with its areas, or none when no block came back. Fails with kNothingToRetouch without a
// request, kNoBlockChosen when it names no block, kBlockGone when a named region is no longer a
// block, without a context, and with the errors of the page lookup, of preparing a crop and of
// decoding or putting back a redrawn one. A service error that stops the account's requests (no
// sign-in, no credits, bought credits required, the content check) fails the retouch when
// nothing came back before it, and otherwise leaves this and the later blocks noted. The input
// must outlive the await. A chosen block whose area is empty has nothing to crop: it is noted
// `no_area` and nothing is sent for it.
runtime::Task<tl::expected<std::optional<::tovana::page::clean::TextFree>, ErrorChain>> retouch(
    const StageInput& input, images::SharedImage source);

}  // namespace tovana::pipeline::stages::service::clean
