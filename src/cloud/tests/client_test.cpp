/*
 * Tests the Client against the StandIn service on a driven clock. CallFrameTest feeds client.call
 * an attempt function whose answers are fixed up front. It checks how many attempts each error
 * gets and how long the pauses last in virtual time. It also checks that the limiter permit is
 * held across pauses and given back. ClientTest covers the base URL from the environment, a shared
 * limiter, token store failures, signed-out calls, non-record answers, refused connections and
 * cancellation.
 */
#include "cloud/tests/client_fixture.hpp"

#include <cstdlib>

namespace tovana::cloud {
namespace {

using runtime::Task;
using std::chrono::seconds;
using testing::Reply;

class CallFrameTest : public test::ClientFixture {};

// Shared between the test and the attempts; the counters are atomic because attempts run on
// runtime threads.
struct Script {
  std::vector<tl::expected<int, ApiError>> answers;
  std::atomic<int> attempts{0};
  std::shared_ptr<Limiter> limiter;
  std::atomic<unsigned> worst_in_use{0};
};

Call<int> scripted_attempt(std::shared_ptr<Script> s) {
  // Attempt n answers answers[n] and the last answer repeats: for {Busy, Busy, 7}, attempts 0, 1
  // and 2 give Busy, Busy, 7. It also records the most permits seen in use at any attempt.
  int n = s->attempts++;
  s->worst_in_use = std::max(s->worst_in_use.load(), s->limiter->state().in_use);
  co_return s->answers[std::min<std::size_t>(n, s->answers.size() - 1)];
}

Call<int> scripted_call(Client client, std::shared_ptr<Script> s) {
  // The lambda builds a fresh Call for every attempt the client makes.
  auto attempt = [s] { return scripted_attempt(s); };
  co_return co_await client.call(attempt);
}

std::shared_ptr<Script> script(const Client& c, std::vector<tl::expected<int, ApiError>> answers) {
  auto s = std::make_shared<Script>();
  s->answers = std::move(answers);
  s->limiter = c.limiter();
  return s;
}

tl::unexpected<ApiError> fail(ApiError e) {
  return tl::make_unexpected(std::move(e));
}

TEST_F(CallFrameTest, BusyBusyThenSuccessAfterThirteenSeconds) {
  auto s = script(client_, {fail(ApiError::Busy{"imaging"}), fail(ApiError::Busy{"imaging"}), 7});
  auto [result, took] = drive(scripted_call(client_, s));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(s->attempts, 3);
  // The 13 seconds are the two logged pauses, 3s then 10s.
  EXPECT_EQ(took, seconds(13));
  // One permit the whole time, also during the pauses.
  EXPECT_EQ(s->worst_in_use, 1u);
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);

  auto warnings = capture_->with_message("gateway call failed; trying again");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "tovana_cloud");
  EXPECT_EQ(warnings[0].field("delay"), "3s");
  EXPECT_EQ(warnings[1].field("delay"), "10s");
  EXPECT_EQ(warnings[0].field("error"), "the translation service is busy");
}

TEST_F(CallFrameTest, PermitIsHeldThroughThePause) {
  auto s = script(client_, {fail(ApiError::RateLimited{}), 1});
  auto h = rt_.spawn(scripted_call(client_, s));
  // Waits until the call sleeps in its pause; the permit must still count as in use then.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(client_.limiter()->state().in_use, 1u);
  clock_->advance(seconds(3));
  ASSERT_TRUE(h.wait());
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);
}

TEST_F(CallFrameTest, AttemptsByError) {
  struct Case {
    ApiError error;
    int attempts;
    runtime::Duration took;
  };
  // Errors expected to be retried take three attempts over the same 13 seconds; the others fail at
  // once with no pause.
  const Case cases[] = {
      {ApiError::Http{500, "x"}, 3, seconds(13)},
      {ApiError::network("error sending request: operation timed out"), 3, seconds(13)},
      {ApiError::Unreachable{502}, 3, seconds(13)},
      {ApiError::Ticket{}, 3, seconds(13)},
      {ApiError::Http{404, "x"}, 1, seconds(0)},
      {ApiError::Price{2, false}, 1, seconds(0)},
      {ApiError::Unauthorized{}, 1, seconds(0)},
      {ApiError::PageExpired{}, 1, seconds(0)},
      {ApiError::ContentBlocked{"x", true}, 1, seconds(0)},
  };
  for (const Case& c : cases) {
    // The single answer repeats, so every retry fails the same way and the last error comes back.
    auto s = script(client_, {fail(c.error)});
    auto [result, took] = drive(scripted_call(client_, s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error.message());
    EXPECT_EQ(s->attempts, c.attempts) << c.error.message();
    EXPECT_EQ(took, c.took) << c.error.message();
  }
}

class ClientTest : public test::ClientFixture {};

TEST_F(ClientTest, UrlsAndTheBaseFromTheEnvironment) {
  EXPECT_EQ(client_.url("/api/v1/me"), service_.url() + "/api/v1/me");
  ::setenv("TOVANA_API_URL", "https://api.example.org///", 1);
  auto from_env = Client::create("1.0.21");
  ASSERT_TRUE(from_env);
  // Trailing slashes of the base are dropped before the path is joined.
  EXPECT_EQ(from_env->url("/api/v1/me"), "https://api.example.org/api/v1/me");
  ::setenv("TOVANA_API_URL", "", 1);
  // An empty variable is expected to give the bare path.
  EXPECT_EQ(Client::create("1.0.21")->url("/api/v1/me"), "/api/v1/me");
  ::setenv("TOVANA_API_URL", "http://api.example.org", 1);
  auto clear = Client::create("1.0.21");
  // A plain http base is refused, with an error naming the variable.
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().message.find("TOVANA_API_URL"), std::string::npos);
  ::unsetenv("TOVANA_API_URL");
}

TEST_F(ClientTest, CopiesShareTheLimiter) {
  Client copy = client_;
  // Set through the copy and seen on the original, since both hold one limiter.
  copy.set_concurrency(2);
  EXPECT_EQ(client_.concurrency(), 2u);
  EXPECT_EQ(client_.concurrency_setting(), 2u);
  client_.limiter()->set_server(1);
  // A server limit of 1 lowers the effective concurrency below the setting of 2.
  EXPECT_EQ(copy.concurrency(), 1u);
  EXPECT_EQ(copy.server_concurrency(), 1u);
  copy.set_concurrency(0);
  // A setting of 0 is expected to read back as 1.
  EXPECT_EQ(client_.concurrency_setting(), 1u);
}

TEST_F(ClientTest, TokenHandling) {
  EXPECT_TRUE(client_.signed_in());
  EXPECT_EQ(store_->value()->view(), "user-token");

  store_->fail_set = "locked";
  EXPECT_FALSE(client_.save_token("new-token"));
  service_.answer("GET", "/api/v1/me", {Reply::json("{}", 500)});
  (void)rt_.block_on(client_.me());
  // The failed save left the client sending the old token.
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer user-token");

  store_->fail_remove = "denied";
  // A failing removal still leaves the client signed out.
  auto cleared = client_.clear_token();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "could not remove the sign-in from the Keychain: denied");
  EXPECT_FALSE(client_.signed_in());

  store_->fail_set.reset();
  store_->fail_remove.reset();
  ASSERT_TRUE(store_->set("saved"));
  // A fresh signed-out client picks up the token saved directly in the store.
  auto restored = make_client(false).with_saved_token();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->signed_in());
}

TEST_F(ClientTest, AnUnreadableStoreOnlyWarns) {
  store_->fail_get = "no keyring";
  // A failing store read is expected to give a signed-out client and one warning, not an error.
  Client started = client_.with_saved_token_or_signed_out();
  EXPECT_FALSE(started.signed_in());
  auto warnings = capture_->with_message("could not read the saved sign-in; signing in again");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "could not read the sign-in from the Keychain: no keyring");
  // The token never reaches a log.
  for (const auto& e : capture_->events()) {
    for (const auto& [k, v] : e.fields)
      EXPECT_EQ(v.find("user-token"), std::string::npos);
  }
}

TEST_F(ClientTest, WithoutATokenNothingIsSent) {
  Client signed_out = make_client(false);
  auto [found, took] = drive(signed_out.find_page("abc"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "not signed in");
  // Without a token the call fails at once, with no pause and no request sent.
  EXPECT_EQ(took, seconds(0));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ClientTest, AnswersThatAreNotTheRecord) {
  service_.answer("GET", "/api/v1/status", {Reply::bytes("hello", "text/plain")});
  auto status = rt_.block_on(client_.status());
  ASSERT_FALSE(status);
  // A 200 whose body is not the record becomes an error whose message starts with the status.
  EXPECT_EQ(status.error().message().rfind("Tovana returned 200: unexpected response: ", 0), 0u);
}

TEST_F(ClientTest, TransportFailuresAreNetworkErrors) {
  service_.refuse_connections();
  auto status = rt_.block_on(client_.status());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<ApiError::Network>());
  // With the port closed, connecting fails, which the client reports as a Network error.
  EXPECT_NE(status.error().message().find("connection refused"), std::string::npos);
}

TEST_F(ClientTest, ACancelledCallGivesItsSlotBack) {
  service_.answer("POST", "/api/v1/page", [](const testing::Request&) {
    Reply slow = Reply::json(R"({"pageId":"p"})");
    // Two seconds of real delay keep the request in flight long enough to cancel it while the
    // permit is held.
    slow.delay = std::chrono::milliseconds(2000);
    return slow;
  });
  auto call = rt_.spawn(client_.find_page("h"));
  // Waits until the request has reached the service, so the call is known to hold its permit.
  ASSERT_TRUE(test::eventually([&] { return !service_.requests().empty(); }));
  EXPECT_EQ(client_.limiter()->state().in_use, 1u);
  call.cancel();
  // The permit must be back once the cancelled task has finished.
  EXPECT_TRUE(test::eventually([&] { return call.is_finished(); }));
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);
}

}  // namespace
}  // namespace tovana::cloud
