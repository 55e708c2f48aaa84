// A page's service id: remembered, found again by the hash of its segmentation JPEG, or
// registered anew by segmenting it again; and the price refusals of both ways.

#include "pipeline/stages/detection/page_registration.hpp"
#include "pipeline/tests/service_pages.hpp"

#include "scene/components/structure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovana::pipeline::testing {
namespace {

using stages::service::detect::page_id;
using stages::service::detect::reopen_page;

// Each helper runs one coroutine to completion on rt_ with the fixture's page and page_image(), so
// a test reads a settled result. lookup goes through page_id and reopen goes through reopen_page.
class PageRegistration : public ServicePages {
 protected:
  tl::expected<std::string, ErrorChain> lookup(const scene::Snapshot& snapshot) {
    return rt_.block_on(page_id(page_, snapshot, page_image()));
  }
  tl::expected<std::string, ErrorChain> reopen(const scene::Snapshot& snapshot) {
    return rt_.block_on(reopen_page(page_, snapshot, page_image()));
  }
  // The segmentation answers `id` with these polygons.
  void segments(nlohmann::json polygons, std::string id = "p-new") {
    // The id that later tests expect, such as p-new or p-agreed, comes from the pageId field given
    // here, not from the polygons.
    two_steps("/api/v1/segment", "segment", {{"pageId", id}, {"credits", 1}, {"charged", true}},
              std::move(polygons));
  }
  // Empty bubble, sfx and glyph lists. Tests copy this answer and add within and price fields to
  // turn it into an over-allowance answer.
  static nlohmann::json no_polygons() {
    return {{"bubbles", nlohmann::json::array()},
            {"sfx", nlohmann::json::array()},
            {"glyphs", nlohmann::json::array()}};
  }
  // The price refusal in the chain, as the run reads it.
  static std::optional<std::pair<double, bool>> price_of(const ErrorChain& error) {
    // Reads the price refusal through PipelineError: nullopt when the chain holds none, otherwise
    // the price paired with a flag, and the flag is true in every case these tests expect.
    return PipelineError(error).price();
  }
};

TEST_F(PageRegistration, ARememberedIdComesBackWithoutARequest) {
  // Because an id is remembered, page_id returns before any request. If it asked the service, the
  // 410 below would send the page to segmentation, as the expired-page test shows.
  context_->remember_page_id(page_, "p-known");
  // Even a service that has expired the page is not asked.
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"error":"page_expired"})", 410)});
  EXPECT_EQ(lookup(scenes_.snap()).value(), "p-known");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PageRegistration, AfterARestartThePageIsFoundByItsImageHashAlone) {
  // The snapshot carries a mask, so the hash that is sent must come from the masked JPEG built
  // from this snapshot, not from the raw page bytes.
  scenes_.add_mask(page_, eid(2), 10, 10, 40, 30);
  const scene::Snapshot snapshot = scenes_.snap();
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p-7","status":"open"})")});

  EXPECT_EQ(lookup(snapshot).value(), "p-7");
  const auto asked = service_.requests("POST", "/api/v1/page");
  ASSERT_EQ(asked.size(), 1u);
  // The hash of the masked page's JPEG, as detection uploaded it, and nothing else.
  const std::string hash = registered_hash(snapshot, page_image());
  EXPECT_EQ(asked[0].json(), nlohmann::json({{"imageHash", hash}}));
  // A found id is stored in the context. That is why the last lookup in this test makes no
  // request.
  EXPECT_EQ(context_->page_id(page_), "p-7");

  // Masking the masked copy again changes nothing: the reading call passes that copy.
  context_->forget_page_id(page_);
  const auto masked = mask::masked(snapshot, page_, page_image()).value();
  EXPECT_EQ(rt_.block_on(page_id(page_, snapshot, masked)).value(), "p-7");
  // An identical body shows that masking the already-masked image gives the same bytes, and so the
  // same hash, as masking the raw image.
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").at(1).json(), asked[0].json());

  EXPECT_EQ(lookup(snapshot).value(), "p-7");
  // The second lookup stored the id again, so the third adds no request and the count stays at
  // two.
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 2u);
}

TEST_F(PageRegistration, OnlyTheStatusOverRefusesTheFoundPage) {
  struct Case {
    const char* answer;
    std::optional<std::pair<double, bool>> price;
  };
  // Only the exact lowercase status "over" refuses. Without a price field the refusal's price is
  // 1.0, and a price sent with status "open" is ignored.
  const std::vector<Case> cases = {
      {R"({"pageId":"p-1","status":"over"})", std::pair{1.0, true}},
      {R"({"pageId":"p-1","status":"over","price":2.5})", std::pair{2.5, true}},
      {R"({"pageId":"p-1","status":"open","price":2.5})", std::nullopt},
      {R"({"pageId":"p-1","status":"Over"})", std::nullopt},
      {R"({"pageId":"p-1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case starts from no remembered id; otherwise a case that passed would stop the next one
    // from making a request.
    context_->forget_page_id(page_);
    service_.answer("POST", "/api/v1/page", {Reply::json(c.answer)});
    auto id = lookup(scenes_.snap());
    if (c.price) {
      ASSERT_FALSE(id);
      EXPECT_EQ(price_of(id.error()), c.price);
      EXPECT_EQ(context_->page_id(page_), std::nullopt);
    } else {
      EXPECT_EQ(id.value(), "p-1");
    }
  }
  // The found page's price is the run's to mark, not registration's.
  EXPECT_EQ(context_->take_over(page_), std::nullopt);
}

TEST_F(PageRegistration, AnExpiredPageIsSegmentedAgain) {
  // The project's language becomes sourceLang in the segment request. With no project set, the
  // fixture's page gives ja, as the model-less test shows.
  scenes_.set_project(scene::Project{scene::LanguageTag::create("ko").value(), {}});
  const scene::Snapshot snapshot = scenes_.snap();
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"error":"page_expired"})", 410)});
  segments(no_polygons());  // no "within": within the allowance

  EXPECT_EQ(lookup(snapshot).value(), "p-new");
  EXPECT_EQ(context_->page_id(page_), "p-new");

  const auto first = service_.requests("POST", "/api/v1/segment");
  ASSERT_EQ(first.size(), 1u);
  const std::string hash = registered_hash(snapshot, page_image());
  // No region count, and the model the service names as its default.
  EXPECT_EQ(first[0].json(),
            nlohmann::json({{"imageHash", hash}, {"sourceLang", "ko"}, {"model", "m1"}}));
  // The JPEG is uploaded as one multipart part, and its bytes hash to the value sent in the
  // segment request, which ties the upload to the registration.
  const auto upload = service_.requests("POST", "/tickets/segment");
  ASSERT_EQ(upload.size(), 1u);
  ASSERT_EQ(upload[0].parts.size(), 1u);
  const cloud::testing::Part& image = upload[0].parts[0];
  EXPECT_EQ(image.name, "image");
  EXPECT_EQ(image.filename, "page.jpeg");
  EXPECT_EQ(image.content_type, "image/jpeg");
  EXPECT_EQ(
      cloud::Client::image_hash(std::vector<std::uint8_t>(image.data.begin(), image.data.end())),
      hash);
  EXPECT_EQ(context_->take_over(page_), std::nullopt);
}

TEST_F(PageRegistration, AReopenedPageOverTheAllowanceKeepsNoId) {
  context_->remember_page_id(page_, "p-old");
  nlohmann::json over = no_polygons();
  // A within of false with a price of 4 makes a price refusal, and the integer price comes back as
  // the double 4.0.
  over["within"] = false;
  over["price"] = 4;
  segments(over);

  auto id = reopen(scenes_.snap());
  ASSERT_FALSE(id);
  EXPECT_EQ(price_of(id.error()), (std::pair{4.0, true}));
  // A refused reopening also drops the previously remembered p-old, so no stale id survives it.
  EXPECT_EQ(context_->page_id(page_), std::nullopt);
  EXPECT_EQ(context_->take_over(page_), std::nullopt);

  // Once agreed, the next reopening is a new one.
  segments(no_polygons(), "p-agreed");
  EXPECT_EQ(reopen(scenes_.snap()).value(), "p-agreed");
  // The second reopening sends a fresh segment request rather than reusing the refused one, which
  // makes two in total.
  EXPECT_EQ(service_.requests("POST", "/api/v1/segment").size(), 2u);
}

TEST_F(PageRegistration, WithoutAModelListThePageIsSegmentedWithoutAModel) {
  // The model list fails with a 500. Registration still goes ahead and simply leaves the model out
  // of the segment request.
  service_.answer("GET", "/api/v1/models", {Reply::json(R"({"error":"boom"})", 500)});
  segments(no_polygons());
  EXPECT_EQ(reopen(scenes_.snap()).value(), "p-new");
  const auto asked = service_.requests("POST", "/api/v1/segment");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].json().contains("model"));
  EXPECT_EQ(asked[0].json()["sourceLang"], "ja");
}

TEST_F(PageRegistration, RefusalsPassThroughAndLeaveNoId) {
  service_.answer("POST", "/api/v1/page",
                  {Reply::json(R"({"error":"insufficient_credits"})", 402)});
  auto id = lookup(scenes_.snap());
  ASSERT_FALSE(id);
  // A 402 arrives as an InsufficientCredits API error on the last link of the chain.
  ASSERT_TRUE(id.error().links().back().api);
  EXPECT_TRUE(id.error().links().back().api->is<cloud::ApiError::InsufficientCredits>());
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 1u);  // not retried

  // An id is remembered first so the test can check that the credits refusal below also clears it.
  context_->remember_page_id(page_, "p-old");
  service_.answer("POST", "/api/v1/segment",
                  {Reply::json(R"({"error":"insufficient_credits"})", 402)});
  auto reopened = reopen(scenes_.snap());
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(PipelineError(reopened.error()).credits());
  EXPECT_EQ(context_->page_id(page_), std::nullopt);
  EXPECT_EQ(service_.requests("POST", "/api/v1/segment").size(), 1u);

  // With the installed context removed, both entry points fail at once with the same message and
  // send no request.
  override_.reset();
  for (auto* call : {&page_id, &reopen_page}) {
    auto alone = rt_.block_on((*call)(page_, scenes_.snap(), page_image()));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().full(), "Tovana is not set up (no context installed)");
  }
}

TEST_F(PageRegistration, ARateLimitedReopeningWaitsAndTriesAgain) {
  service_.answer("POST", "/api/v1/segment",
                  {Reply::json(R"({"error":"rate_limited"})", 429),
                   Reply::json(R"({"error":"rate_limited"})", 429),
                   service_.ticket_reply(
                       "segment", {{"pageId", "p-late"}, {"credits", 1}, {"charged", true}})});
  service_.answer("POST", "/tickets/segment", {Reply::json(no_polygons())});
  // drive runs the coroutine while tracking waited time: two 429 answers come before the ticket,
  // the total wait is 13 seconds, and each retry logs its message once.
  auto [id, waited] = drive(reopen_page(page_, scenes_.snap(), page_image()));
  EXPECT_EQ(id.value(), "p-late");
  EXPECT_EQ(waited, std::chrono::seconds(13));
  EXPECT_EQ(capture_->with_message("gateway call failed; trying again").size(), 2u);
}

}  // namespace
}  // namespace tovana::pipeline::testing
