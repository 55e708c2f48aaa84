/*
 * Checks the get_account command against a scripted service. Each test sets the replies for GET
 * /api/v1/me, runs the command on the fixture's runtime and compares the JSON it answers with a
 * hand-built object. It then checks what the context's client and the token store hold afterwards.
 * The cases cover no token, a good record, a refused connection, a 401, and other errors or
 * undecodable bodies. A last test feeds non-finite numbers straight to to_json.
 */
#include "app/commands/account/account_view.hpp"
#include "app/tests/commands/account/account_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::app::account {
namespace {

using cloud::testing::Reply;
using test::Json;

// The record answered in the success cases: its credits and baseOnlyCredits come back as credits
// and base_only_credits, and its concurrency of 2 is what the signed-in test expects the client to
// learn.
constexpr const char* kMe =
    R"({"credits":12.5,"baseOnlyCredits":2,"concurrency":2,)"
    R"("latestVersion":{"windows":null,"macos":null},"user":{"name":"Ann","email":"ann@example.com"}})";

class Account : public test::AccountFixture {
 protected:
  // A failed command is reported as a test failure and yields an empty Json, so the following
  // comparison fails instead of dereferencing an error.
  Json account() {
    auto answer = rt_.block_on(get_account(app_, Arguments()));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? answer->json() : Json();
  }
  // The expected device field is the host name as a string, or null when host_name gives none, so
  // the expectation holds on any machine.
  Json device() const {
    auto name = host_name();
    return name ? Json(*name) : Json(nullptr);
  }
  std::size_t me_requests() const { return service_.requests("GET", "/api/v1/me").size(); }
};

// A reply is scripted but must go unused: without a token the command answers signed_in false with
// null fields and sends no request.
TEST_F(Account, WithoutATokenNothingIsAsked) {
  service_.answer("GET", "/api/v1/me", {Reply::json(kMe)});
  Json expected = Json::object();
  expected["signed_in"] = false;
  expected["email"] = nullptr;
  expected["credits"] = nullptr;
  expected["base_only_credits"] = nullptr;
  expected["device"] = device();
  EXPECT_EQ(account().dump(), expected.dump());
  EXPECT_EQ(me_requests(), 0u);
}

// Two calls make two requests, so the record is not cached between calls; each carries the
// fixture's token as a bearer header.
TEST_F(Account, ASignedInAccountIsReadEachTimeAndTeachesTheLimiter) {
  sign_in_context();
  service_.answer("GET", "/api/v1/me", {Reply::json(kMe)});
  Json expected = Json::object();
  expected["signed_in"] = true;
  expected["email"] = "ann@example.com";
  expected["credits"] = 12.5;
  expected["base_only_credits"] = 2.0;
  expected["device"] = device();
  EXPECT_EQ(account().dump(), expected.dump());
  EXPECT_EQ(account().dump(), expected.dump());
  auto requests = service_.requests("GET", "/api/v1/me");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer user-token");
  // The concurrency of 2 from the record is read back from the client the context holds now.
  const cloud::Client client = rt_.block_on(context_->client());
  EXPECT_EQ(client.server_concurrency(), 2u);
}

// A refused connection keeps the sign-in, leaves every account field null and logs exactly one
// kAccountNotLoaded warning whose error field is filled.
TEST_F(Account, AnUnreachableServiceLeavesTheUserSignedInWithNothingKnown) {
  sign_in_context();
  service_.refuse_connections();
  const Json answer = account();
  EXPECT_EQ(answer["signed_in"], true);
  for (const char* key : {"email", "credits", "base_only_credits"})
    EXPECT_TRUE(answer[key].is_null()) << key;
  EXPECT_EQ(answer["device"], device());
  const auto warnings = capture_->with_message(kAccountNotLoaded);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].field("error").empty());
  EXPECT_TRUE(rt_.block_on(context_->client()).signed_in());
}

// The 401 clears the token from the client and the store, so the second call goes out signed out
// and the scripted kMe reply is never requested; the count stays at 1.
TEST_F(Account, ARefusedTokenIsForgottenAndNotSentAgain) {
  sign_in_context();
  service_.answer("GET", "/api/v1/me",
                  {Reply::json(R"({"error":"unauthorized"})", 401), Reply::json(kMe)});
  EXPECT_EQ(account()["signed_in"], false);
  EXPECT_EQ(me_requests(), 1u);
  EXPECT_FALSE(rt_.block_on(context_->client()).signed_in());
  EXPECT_FALSE(store_->value().has_value());  // gone from the token store as well

  EXPECT_EQ(account()["signed_in"], false);
  EXPECT_EQ(me_requests(), 1u);
}

// A 500 and then a record whose credits is a string each leave the user signed in with null
// fields, and each logs one warning, two in all.
TEST_F(Account, OtherServiceErrorsAndUndecodableRecordsKeepTheSignIn) {
  sign_in_context();
  service_.answer("GET", "/api/v1/me",
                  {Reply::json(R"({"error":"internal"})", 500), Reply::json(R"({"credits":"x"})")});
  for (int i = 0; i < 2; ++i) {
    const Json answer = account();
    EXPECT_EQ(answer["signed_in"], true) << i;
    EXPECT_TRUE(answer["email"].is_null()) << i;
  }
  EXPECT_EQ(capture_->with_message(kAccountNotLoaded).size(), 2u);
  EXPECT_TRUE(rt_.block_on(context_->client()).signed_in());
}

// to_json turns infinity and NaN into null; email and device, never set, stay null as well.
TEST(AccountJson, NumbersThatAreNotFiniteAreNull) {
  TovanaAccount account;
  account.signed_in = true;
  account.credits = std::numeric_limits<double>::infinity();
  account.base_only_credits = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(account).dump(),
            R"({"signed_in":true,"email":null,"credits":null,"base_only_credits":null,)"
            R"("device":null})");
}

}  // namespace
}  // namespace tovana::app::account
