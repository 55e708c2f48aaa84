// How a run's failures read and how the run tells the service's failures apart.

#include "pipeline/run/error.hpp"

#include <gtest/gtest.h>

namespace tovana::pipeline {
namespace {

using A = cloud::ApiError;

// Builds a three-link chain with the service error innermost and two context messages outside it,
// so the classifiers below must look past two links to reach it. The stage defaults to Detection,
// which the messages print as "pipeline detection failed".
PipelineError wrapped(A api, std::optional<Stage> stage = Stage::Detection) {
  ErrorChain chain =
      ErrorChain(std::move(api)).context("text detection failed").context("tovana failed");
  return PipelineError(std::move(chain), stage);
}

// The plain form and message() give only the outermost link behind the stage prefix, while `{:#}`
// and full_message() join every link from outermost to innermost with ": ". A plain error has one
// link and no stage, so both of its forms read "pipeline failed: ...".
TEST(PipelineError, PlainFormShowsTheOutermostMessageAndTheAlternateTheChain) {
  const PipelineError e = wrapped(A::Busy{"imaging"});
  EXPECT_EQ(e.message(), "pipeline detection failed: tovana failed");
  EXPECT_EQ(fmt::format("{}", e), "pipeline detection failed: tovana failed");
  EXPECT_EQ(fmt::format("{:#}", e),
            "pipeline detection failed: tovana failed: text detection failed: " +
                A(A::Busy{"imaging"}).message());
  EXPECT_EQ(e.full_message(), fmt::format("{:#}", e));

  const PipelineError plain = PipelineError::plain("page scope is empty");
  EXPECT_EQ(plain.message(), "pipeline failed: page scope is empty");
  EXPECT_EQ(fmt::format("{:#}", plain), "pipeline failed: page scope is empty");
}

// The second argument of network() shows only in the full form, after the service error's own
// message.
TEST(PipelineError, ATransportCauseFollowsItsServiceError) {
  const PipelineError e(ErrorChain(A::network("connection refused", "tcp connect error")),
                        Stage::Ocr);
  EXPECT_EQ(e.message(), "pipeline ocr failed: " + A::network("connection refused").message());
  EXPECT_EQ(e.full_message(), e.message() + ": tcp connect error");
}

// In the table below, HTTP 500 and 503 pass while 499 and 404 do not, and the credit error is not
// passing either.
TEST(PipelineError, ClassifiersFindServiceErrorsAtAnyDepth) {
  const PipelineError price = wrapped(A::Price{2.5, true});
  ASSERT_TRUE(price.price());
  EXPECT_EQ(*price.price(), std::pair(2.5, true));
  EXPECT_FALSE(price.refusal());
  EXPECT_FALSE(price.passing());
  EXPECT_FALSE(price.credits());

  const PipelineError blocked = wrapped(A::ContentBlocked{"violence", false});
  EXPECT_EQ(*blocked.refusal(), std::pair(std::string("violence"), false));
  EXPECT_FALSE(blocked.price());

  EXPECT_TRUE(wrapped(A::InsufficientCredits{}).credits());
  EXPECT_TRUE(wrapped(A::PaidCreditsRequired{}).credits());
  EXPECT_FALSE(wrapped(A::InsufficientCredits{}).passing());

  // Passing faults, and what is no such fault.
  const std::pair<A, bool> passing[] = {
      {A::RateLimited{}, true},          {A::Provider{}, true},
      {A::Busy{"imaging"}, true},        {A::Ticket{}, true},
      {A::Unreachable{502}, true},       {A::network("timed out"), true},
      {A::Http{503, "down"}, true},      {A::Http{500, ""}, true},
      {A::Http{499, ""}, false},         {A::Http{404, "not found"}, false},
      {A::Unauthorized{}, false},        {A::PageExpired{}, false},
      {A::InsufficientCredits{}, false},
  };
  for (const auto& [api, expected] : passing) {
    EXPECT_EQ(wrapped(api).passing(), expected) << api.message();
  }
}

TEST(PipelineError, AChainWithARefusalAndARateLimitIsARefusal) {
  // The run asks refusal first, so the rate limit outside does not make the page pass.
  const PipelineError e(
      ErrorChain(A::ContentBlocked{"nsfw", true}).context("read failed").context(A::RateLimited{}),
      Stage::Ocr);
  EXPECT_EQ(*e.refusal(), std::pair(std::string("nsfw"), true));
  EXPECT_TRUE(e.passing());
  // Three links: the refusal, the text context, and the rate limit. The rate limit serves as a
  // context link, so it is both the outermost message and a passing fault.
  EXPECT_EQ(e.error().links().size(), 3u);
  EXPECT_EQ(e.message(), "pipeline ocr failed: " + A(A::RateLimited{}).message());
}

// A chain of plain text links holds no service error, so every classifier answers empty or false.
TEST(PipelineError, NoServiceErrorAnswersNothing) {
  const PipelineError e(ErrorChain("disk full").context("failed to write detection output"),
                        Stage::Detection);
  EXPECT_FALSE(e.refusal());
  EXPECT_FALSE(e.price());
  EXPECT_FALSE(e.credits());
  EXPECT_FALSE(e.passing());
}

}  // namespace
}  // namespace tovana::pipeline
