/*
 * Resolves the page's service id. page_id tries the context's remembered id, then the service's
 * lookup by the hash of the masked segmentation JPEG, and falls back to reopen_page, which
 * segments the page anew. Both build that JPEG through registration_jpeg and remember a successful
 * id in the TovanaContext, which send_for_page also reads and clears.
 */
#include "pipeline/stages/detection/page_registration.hpp"

#include "cloud/client.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/stages/detection/detect.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "runtime/thread_pool.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service::detect {
namespace {

using Jpeg = std::vector<std::uint8_t>;

// The JPEG the service knows the page by, made exactly as the detection stage makes it, on the
// compute pool.
runtime::Task<tl::expected<Jpeg, ErrorChain>> registration_jpeg(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image) {
  // The page id, snapshot and image are captured by value, so the job holds its own references
  // while it runs on the compute pool.
  auto job = [page, snapshot, image]() -> tl::expected<Jpeg, ErrorChain> {
    auto masked = mask::masked(snapshot, page, image);
    if (!masked) return tl::make_unexpected(ErrorChain(masked.error()));
    auto input = segment_input(**masked);
    if (!input) return tl::make_unexpected(std::move(input).error());
    return std::move(input->jpeg);
  };
  co_return co_await runtime::compute(job);
}

// Shapes an over-allowance refusal as an ApiError Price carrying the quoted credits, with over
// set.
ErrorChain over_allowance(double credits) {
  cloud::ApiError::Price price;
  price.credits = credits;
  price.over = true;
  return ErrorChain(cloud::ApiError(price));
}

}  // namespace

runtime::Task<tl::expected<std::string, ErrorChain>> page_id(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image) {
  auto installed = TovanaContext::get();
  if (!installed) co_return tl::make_unexpected(std::move(installed).error());
  const std::shared_ptr<TovanaContext> context = std::move(*installed);

  // Not verified: a remembered id the service has expired shows in the caller's own call.
  if (std::optional<std::string> known = context->page_id(page)) co_return std::move(*known);

  // The JPEG is built before the client is fetched, so a masking or encoding failure makes no
  // request.
  auto jpeg = co_await registration_jpeg(page, snapshot, image);
  if (!jpeg) co_return tl::make_unexpected(std::move(jpeg).error());
  const cloud::Client client = co_await context->client();
  std::string hash = cloud::Client::image_hash(*jpeg);
  auto found = co_await client.find_page(std::move(hash));
  if (!found) {
    // Only PageExpired leads to a new registration; any other service error is returned as the
    // chain's ApiError.
    if (found.error().is<cloud::ApiError::PageExpired>()) {
      co_return co_await reopen_page(std::move(page), std::move(snapshot), std::move(image));
    }
    co_return tl::make_unexpected(ErrorChain(std::move(found).error()));
  }
  // An over status without a price counts as one credit, and the id the service sent is then
  // neither remembered nor returned.
  if (found->status == "over")
    co_return tl::make_unexpected(over_allowance(found->price.value_or(1)));
  context->remember_page_id(page, found->page_id);
  co_return std::move(found->page_id);
}

runtime::Task<tl::expected<std::string, ErrorChain>> reopen_page(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image) {
  auto installed = TovanaContext::get();
  if (!installed) co_return tl::make_unexpected(std::move(installed).error());
  const std::shared_ptr<TovanaContext> context = std::move(*installed);

  // First, and for good: whatever fails below, the next call about the page opens it anew.
  context->forget_page_id(page);

  auto jpeg = co_await registration_jpeg(page, snapshot, image);
  if (!jpeg) co_return tl::make_unexpected(std::move(jpeg).error());
  const cloud::Client client = co_await context->client();
  std::string language = pipeline::read::source_language(snapshot);
  // A model the service can be told about, if one is known; the segmentation does not need one.
  auto model = co_await context->translation_model(snapshot, std::nullopt);
  std::optional<std::string> named;
  if (model) named = std::move(*model);

  // The hash is taken here because the JPEG bytes are moved into the request two lines below.
  std::string hash = cloud::Client::image_hash(*jpeg);
  cloud::SegmentRequest fields(std::move(hash), std::move(language), std::move(named), false);
  auto answer = co_await client.segmented(std::move(fields), std::move(*jpeg));
  if (!answer) co_return tl::make_unexpected(ErrorChain(std::move(answer).error()));
  // An answer outside the allowance leaves its id unremembered, so the next call about the page
  // registers it again.
  if (!answer->polygons.within) {
    co_return tl::make_unexpected(over_allowance(answer->polygons.price));
  }
  context->remember_page_id(page, answer->page_id);
  co_return std::move(answer->page_id);
}

}  // namespace tovana::pipeline::stages::service::detect
