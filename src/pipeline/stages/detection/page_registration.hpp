#pragma once
// How stage work names a page to the online service.
//
// The service bills and serves a page under a page id of its own, handed out when the page is
// segmented. The stage context remembers that id for the life of the process; after a restart
// the page is found again by the hash of its segmentation JPEG, which is why that JPEG is always
// rebuilt the same way from the masked page (detect::segment_input). Whether an id is still good
// is never decided here: only the service's PageExpired answer leads to a new registration.
//
//   remembered id ──► returned as it is, no request
//   otherwise     ──► POST /api/v1/page {"imageHash"} ──► status "over": Price{price or 1, over}
//                                           │            otherwise: remembered and returned
//                                           └─ PageExpired ──► reopen_page
//
// Both refuse a page over the user's allowance with ApiError::Price (over true), which the run
// marks on the page; neither writes the scene nor the context's over marks.
#include "cloud/client.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/run/error.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace tovana::pipeline::stages::service::detect {

// The page's service id: the remembered one, else the one the service knows the page's image
// hash by, else a new registration. `image` is the page's source image, masked or not: masking
// an already masked copy changes nothing. Fails with "Tovana is not set up (no context
// installed)", the masking or encoding error, or the service's error as the chain's ApiError.
runtime::Task<tl::expected<std::string, ErrorChain>> page_id(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image);

// Registers the page again by segmenting it anew and returns the new id. The remembered id is
// forgotten first and stays forgotten when anything fails; the new id is remembered only when
// the page is within the allowance. The polygons of the answer are dropped: the scene is left as
// it is. Without a model to name (no project model, no default, no model list) the page is
// segmented without one.
runtime::Task<tl::expected<std::string, ErrorChain>> reopen_page(
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image);

// Sends `request` through `send` under the page's service id (page_id). A first PageExpired
// answer forgets the id, gets the page one again and sends the same request under the new one; a
// second expiry, like any other failure, is the caller's, with the ApiError in the chain. The
// service is asked outside the permit of the call that expired.
template <class Request, class Answer>
runtime::Task<tl::expected<Answer, ErrorChain>> send_for_page(
    std::shared_ptr<TovanaContext> context,
    cloud::Call<Answer> (cloud::Client::*send)(Request) const, Request request,
    scene::EntityId page, scene::Snapshot snapshot, std::shared_ptr<const resize::AnyImage> image) {
  auto id = co_await page_id(page, snapshot, image);
  if (!id) co_return tl::make_unexpected(std::move(id).error());
  request.page_id = std::move(*id);
  cloud::Client client = co_await context->client();
  Request first = request;
  auto answer = co_await (client.*send)(std::move(first));
  if (!answer && answer.error().template is<cloud::ApiError::PageExpired>()) {
    context->forget_page_id(page);
    auto renewed = co_await page_id(page, snapshot, image);
    if (!renewed) co_return tl::make_unexpected(std::move(renewed).error());
    request.page_id = std::move(*renewed);
    client = co_await context->client();
    answer = co_await (client.*send)(std::move(request));
  }
  if (!answer) co_return tl::make_unexpected(ErrorChain(std::move(answer).error()));
  co_return std::move(*answer);
}

}  // namespace tovana::pipeline::stages::service::detect
