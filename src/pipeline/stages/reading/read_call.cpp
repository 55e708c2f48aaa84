/*
 * Sends the page's one read request: the masked page scaled to kPageSide plus one crop per box,
 * with the source language, line scope and the page's agreement. It then maps the returned
 * segments back onto the boxes by id. The result has one slot per box, in box order.
 */
#include "pipeline/stages/reading/read_call.hpp"

#include "cloud/client.hpp"
#include "page/inputs.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "pipeline/stages/detection/page_registration.hpp"
#include "pipeline/stages/reading/read_png.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovana::pipeline::read {
namespace {

using Png = std::vector<std::uint8_t>;

// The crops in box order, cut from the full-resolution page before they are scaled, so that a
// small region goes at its own resolution.
tl::expected<std::vector<Png>, ErrorChain> crops_of(const resize::AnyImage& page,
                                                    const std::vector<ReadBox>& boxes) {
  const resize::Rgb8 rgb = pixels::to_rgb8(page);
  std::vector<Png> out;
  out.reserve(boxes.size());
  for (const ReadBox& box : boxes) {
    const page::inputs::CropBox at{box.bounds[0], box.bounds[1], box.bounds[2], box.bounds[3]};
    const resize::AnyImage crop = page::inputs::crop(rgb, at);
    auto encoded = png(page::inputs::fit(crop, kCropSide));
    if (!encoded) return tl::make_unexpected(std::move(encoded).error());
    out.push_back(std::move(*encoded));
  }
  return out;
}

// Segment k (from 1) fills slot k - 1, a later one replacing an earlier; ids out of range are
// the service's own and are passed over.
ReadLines matched(std::size_t boxes, std::vector<cloud::ReadSegment> segments) {
  // Slots start empty. Example: with 3 boxes and segment ids 2, 0, 4, 2, the later id-2 segment
  // fills slot 1 and slots 0 and 2 stay empty.
  ReadLines slots(boxes);
  for (cloud::ReadSegment& segment : segments) {
    if (segment.id == 0 || segment.id > boxes) continue;
    slots[segment.id - 1] = ReadLine(std::move(segment.kind), std::move(segment.source));
  }
  return slots;
}

}  // namespace

runtime::Task<tl::expected<ReadLines, ErrorChain>> read(
    scene::EntityId page, std::vector<ReadBox> boxes, scene::Snapshot snapshot,
    std::shared_ptr<const resize::AnyImage> image, bool lines) {
  // Masking comes before the empty check, so a masking error fails even a page with no boxes.
  auto masked_page = mask::masked(snapshot, page, image);
  if (!masked_page) co_return tl::make_unexpected(ErrorChain(masked_page.error()));
  const std::shared_ptr<const resize::AnyImage> masked = std::move(*masked_page);

  if (boxes.empty()) co_return ReadLines();
  // The limit is checked before the service context is fetched or anything is encoded.
  if (boxes.size() > kMaxRegions) {
    co_return tl::make_unexpected(
        ErrorChain(fmt::format("this page has {} text regions; Tovana reads at most {} per page",
                               boxes.size(), kMaxRegions)));
  }
  auto installed = stages::service::TovanaContext::get();
  if (!installed) co_return tl::make_unexpected(std::move(installed).error());
  const std::shared_ptr<stages::service::TovanaContext> context = std::move(*installed);

  cloud::ReadRequest request;
  request.source_lang = source_language(snapshot);
  request.line_scope = lines;
  auto page_png = png(page::inputs::fit(*masked, kPageSide));
  if (!page_png) co_return tl::make_unexpected(std::move(page_png).error());
  request.page_png = std::move(*page_png);
  // Crops are cut from the masked page, not from the original image.
  auto crops = crops_of(*masked, boxes);
  if (!crops) co_return tl::make_unexpected(std::move(crops).error());
  request.crop_pngs = std::move(*crops);

  // Sent, not taken: the agreement stands for the page's translation.
  request.agree = context->agreed(page).value_or(0);

  auto answer = co_await stages::service::detect::send_for_page(
      context, &cloud::Client::read, std::move(request), page, snapshot, masked);
  if (!answer) co_return tl::make_unexpected(std::move(answer).error());
  co_return matched(boxes.size(), std::move(*answer));
}

}  // namespace tovana::pipeline::read
