/*
 * Drives the sign_in command's device-code flow on a virtual clock. The code endpoint and a
 * scripted token endpoint answer in order, and start launches an attempt that reports over a
 * recording channel. finish then advances the clock one second whenever the attempt sleeps, until
 * a signed_in or failed event arrives. Each poll's offset from start_ is recorded, so a case can
 * compare its whole schedule. The cases cover polling intervals, slow_down, expiry, error reasons,
 * which addresses may be opened, a closed channel, and cancellation by a later sign-in or a
 * sign-out.
 */
#include "app/commands/account/sign_in.hpp"

#include "app/tests/commands/account/account_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovana::app::account {
namespace {

using cloud::testing::Reply;
using std::chrono::seconds;
using test::Json;

// The record fetched once a token arrives; the signed_in event's account is read from it.
constexpr const char* kMe = R"({"credits":3,"baseOnlyCredits":1,"latestVersion":{},)"
                            R"("user":{"name":"Ann","email":"ann@example.com"}})";

// expires_in is in seconds; 0 makes the code expired before any poll, and interval sets the wait
// before each poll.
Reply code_reply(std::uint64_t interval, std::uint64_t expires_in, std::string url) {
  Json body = Json::object();
  body["device_code"] = "dc-1";
  body["user_code"] = "WDJB-MJHT";
  body["verification_uri_complete"] = std::move(url);
  body["expires_in"] = expires_in;
  body["interval"] = interval;
  return Reply::json(body.dump());
}

// A pending answer keeps the attempt polling, slow_down lengthens the interval by five seconds,
// and kToken ends it signed in.
const Reply kPending = Reply::json(R"({"error":"authorization_pending"})", 400);
const Reply kSlowDown = Reply::json(R"({"error":"slow_down"})", 400);
const Reply kToken = Reply::json(R"({"access_token":"fresh-token","token_type":"bearer"})");

class SignIn : public test::AccountFixture {
 protected:
  // /me is answered for every test, and start_ is reset again by each table case before its
  // attempt.
  void SetUp() override {
    AccountFixture::SetUp();
    start_ = clock_->now();
    service_.answer("GET", "/api/v1/me", {Reply::json(kMe)});
  }

  // The token endpoint answers `replies` in order (the last repeats); each poll's virtual time
  // since the start is kept.
  void script_polls(std::vector<Reply> replies) {
    // The lambda is copied into the service and is not mutable, so the position lives behind a
    // shared_ptr and stays one count across all calls.
    auto index = std::make_shared<std::size_t>(0);
    service_.answer("POST", "/api/auth/device/token",
                    [this, replies, index](const cloud::testing::Request&) {
                      // The handler runs on the service's side while polls() reads from the test
                      // thread, so both take polls_mutex_.
                      std::lock_guard lock(polls_mutex_);
                      polls_.push_back(std::chrono::duration_cast<seconds>(clock_->now() - start_));
                      // Clamping repeats the last reply once the script is used up: with three
                      // replies the fourth poll gets index min(3, 2) = 2. replies must hold at
                      // least one reply.
                      const std::size_t i = std::min(*index, replies.size() - 1);
                      ++*index;
                      return replies[i];
                    });
  }
  std::vector<seconds> polls() {
    std::lock_guard lock(polls_mutex_);
    return polls_;
  }

  // The argument is 1 with the recording channel. sign_in itself answers null at once and the
  // events arrive later; value_or("failed") turns a command error into a visible mismatch.
  std::shared_ptr<testing::RecordingChannel> start() {
    auto channel = std::make_shared<testing::RecordingChannel>();
    Arguments args;
    args.push(Json(1), channel);
    auto answer = rt_.block_on(sign_in(app_, std::move(args)));
    EXPECT_EQ(answer.value_or(Json("failed")), Json(nullptr));
    return channel;
  }

  // An attempt is over as soon as any message is a signed_in or failed event.
  static bool over(const testing::RecordingChannel& channel) {
    for (const std::string& m : channel.messages()) {
      const std::string type = Json::parse(m)["type"];
      if (type == "signed_in" || type == "failed") return true;
    }
    return false;
  }

  // Moves the clock a second at a time while the attempt sleeps, until its last event.
  std::vector<Json> finish(const testing::RecordingChannel& channel) {
    // A real 20-second bound stops a stalled attempt from hanging the test. over is checked again
    // after the sleeper appears, so the clock is never pushed past the final event. An interval of
    // 5 takes five one-second advances before the first poll.
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!over(channel) && std::chrono::steady_clock::now() < real_end) {
      if (clock_->wait_for_sleepers(1, std::chrono::milliseconds(20)) && !over(channel))
        clock_->advance(seconds(1));
    }
    std::vector<Json> events;
    for (const std::string& m : channel.messages())
      events.push_back(Json::parse(m));
    return events;
  }

  // The origin for poll offsets; polls_ is shared with the token handler and only read or written
  // under polls_mutex_.
  runtime::TimePoint start_;
  std::mutex polls_mutex_;
  std::vector<seconds> polls_;
};

// One scripted attempt: the token endpoint's answers in order, the expected poll offsets and the
// expected final event.
struct Case {
  const char* name;
  std::uint64_t interval;
  std::uint64_t expires_in;
  std::vector<Reply> answers;
  std::vector<seconds> polls;
  std::string last;  // the last event, with the account left out of `signed_in`
};

TEST_F(SignIn, PollsOnTheServicesClockUntilATokenARefusalOrTheEnd) {
  const Reply not_json = Reply::bytes("<html>oops</html>", "text/html", 400);
  const Reply ok_not_json = Reply::bytes("<html>ok</html>", "text/html", 200);
  // Schedules traced: interval 0 is treated as 1, giving 1, 2, 3. slow_down moves 5 to 10 and then
  // 15, giving 5, 15, 30. With interval 6 and expiry 10, polls fall at 6 and 12; 12 is past 10
  // when checked before the next wait, so the attempt fails.
  const std::vector<Case> cases = {
      {"interval 0 is one second",
       0,
       600,
       {kPending, kPending, kToken},
       {seconds(1), seconds(2), seconds(3)},
       R"({"type":"signed_in"})"},
      {"slow_down adds five seconds each time",
       5,
       600,
       {kSlowDown, kSlowDown, kToken},
       {seconds(5), seconds(15), seconds(30)},
       R"({"type":"signed_in"})"},
      {"a code that has already expired is never polled",
       5,
       0,
       {kToken},
       {},
       R"({"type":"failed","reason":"expired_token"})"},
      {"the deadline is tested before each wait",
       6,
       10,
       {kPending},
       {seconds(6), seconds(12)},
       R"({"type":"failed","reason":"expired_token"})"},
      {"the service's own code is the reason",
       1,
       600,
       {Reply::json(R"({"error":"access_denied"})", 400)},
       {seconds(1)},
       R"({"type":"failed","reason":"access_denied"})"},
      {"an error body that is not JSON gives no reason",
       1,
       600,
       {not_json},
       {seconds(1)},
       R"({"type":"failed","reason":""})"},
      {"a success without a token",
       1,
       600,
       {ok_not_json},
       {seconds(1)},
       R"({"type":"failed","reason":"Tovana returned 200: no access_token"})"},
  };
  // Requests, recorded polls and start_ are reset for each case so offsets restart at zero, and
  // the code endpoint is scripted afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    {
      std::lock_guard lock(polls_mutex_);
      polls_.clear();
    }
    start_ = clock_->now();
    // The address is on the service's own host, and the attempt opens it: opened() must end with
    // it.
    const std::string url = service_.url() + "/device?code=WDJB-MJHT";
    service_.answer("POST", "/api/auth/device/code", {code_reply(c.interval, c.expires_in, url)});
    script_polls(c.answers);

    auto channel = start();
    std::vector<Json> events = finish(*channel);
    // Exactly two events arrive: the code event and the final one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(),
              fmt::format(R"({{"type":"code","user_code":"WDJB-MJHT","url":"{}"}})", url));
    EXPECT_EQ(opened().back(), url);
    EXPECT_EQ(polls(), c.polls);
    for (const auto& poll : service_.requests("POST", "/api/auth/device/token"))
      EXPECT_EQ(poll.json()["device_code"], "dc-1");

    Json last = events[1];
    // On success the account is checked and /me was asked once with the new token, which is kept
    // in the client and the store. The token is then cleared so the next case starts signed out.
    if (last["type"] == "signed_in") {
      EXPECT_EQ(last["account"]["signed_in"], true);
      EXPECT_EQ(last["account"]["email"], "ann@example.com");
      last.erase("account");
      auto me = service_.requests("GET", "/api/v1/me");
      ASSERT_EQ(me.size(), 1u);
      EXPECT_EQ(me[0].header("Authorization"), "Bearer fresh-token");
      EXPECT_TRUE(rt_.block_on(context_->client()).signed_in());
      ASSERT_TRUE(store_->value().has_value());
      EXPECT_EQ(store_->value()->view(), "fresh-token");
      ASSERT_TRUE(rt_.block_on(context_->clear_token()));
    } else {
      // A failed attempt logs kSignInFailed with the same text as the event's reason.
      EXPECT_EQ(capture_->with_message(kSignInFailed).back().field("error"),
                last["reason"].get<std::string>());
    }
    EXPECT_EQ(last.dump(), c.last);
  }
}

// A code reply without device_code fails with a reason naming it, and a refused connection fails
// with a reason mentioning connect. Neither shows a code, so nothing is opened.
TEST_F(SignIn, AFailedCodeRequestIsTheReason) {
  service_.answer("POST", "/api/auth/device/code", {Reply::json(R"({"user_code":"X"})")});
  auto events = finish(*start());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "failed");
  EXPECT_NE(events[0]["reason"].get<std::string>().find("device_code"), std::string::npos)
      << events[0].dump();

  service_.refuse_connections();
  events = finish(*start());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "failed");
  EXPECT_NE(events[0]["reason"].get<std::string>().find("connect"), std::string::npos)
      << events[0].dump();
  EXPECT_TRUE(opened().empty());
}

TEST_F(SignIn, OnlyHttpsOrLoopbackAddressesAreOpened) {
  // The address comes from the service; anything else is shown to the user but never opened.
  for (const char* url : {"file:///etc/passwd", "http://example.com/device", "javascript:x",
                          "tovana://device", "http://127.0.0.1@example.com/device"}) {
    SCOPED_TRACE(url);
    // expires_in 0 ends each attempt as expired_token right after the code event, so only the
    // opening decision is exercised; five refusals give five kBrowserNotOpened warnings.
    service_.answer("POST", "/api/auth/device/code", {code_reply(1, 0, url)});
    auto events = finish(*start());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["url"], url);
    EXPECT_EQ(events[1]["reason"], "expired_token");
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(capture_->with_message(kBrowserNotOpened).size(), 5u);

  struct Address {
    const char* url;
    bool allowed;
  };
  // Allowed are lowercase https with a host, and http to 127.x.y.z, localhost or [::1] with a
  // numeric port. Refused are an empty https host, an uppercase scheme, look-alike host names, a
  // malformed port, a user part and other schemes.
  for (const Address& a : std::vector<Address>{
           {"https://tovana.example/device?code=A", true},
           {"http://127.0.0.1:8123/device", true},
           {"http://127.1.2.3/device", true},
           {"http://localhost:80/device", true},
           {"http://[::1]:9000/device", true},
           {"https://", false},
           {"HTTPS://tovana.example/", false},
           {"http://127.0.0.1.example.com/device", false},
           {"http://localhost.example.com/", false},
           {"http://127.0.0.1:80x/", false},
           {"http://user@localhost/", false},
           {"http://1270.0.0.1/", false},
           {"mailto:a@b.c", false},
       }) {
    EXPECT_EQ(sign_in_address_allowed(a.url), a.allowed) << a.url;
  }
}

// The channel refuses every message, yet sign_in still answers success. The attempt then ends on
// the first failed send, before any poll or browser opening, and logs the closed-screen error;
// eventually waits for that worker.
TEST_F(SignIn, AScreenThatClosedEndsTheAttempt) {
  class Closed final : public Channel {
   public:
    bool send(const std::string&) override { return false; }
  };
  service_.answer("POST", "/api/auth/device/code", {code_reply(1, 600, "https://x.example/d")});
  script_polls({kToken});
  Arguments args;
  args.push(Json(1), std::make_shared<Closed>());
  ASSERT_TRUE(rt_.block_on(sign_in(app_, std::move(args))));
  ASSERT_TRUE(
      cloud::test::eventually([&] { return !capture_->with_message(kSignInFailed).empty(); }));
  EXPECT_EQ(capture_->with_message(kSignInFailed)[0].field("error"),
            "the sign-in screen closed: the message could not be delivered");
  EXPECT_TRUE(polls().empty());
  EXPECT_TRUE(opened().empty());
}

// The first attempt is asleep in its first five-second wait when the second starts and cancels it.
// The clock has not moved, so the offsets 5, 10 and 15 are all the second attempt's polls.
TEST_F(SignIn, ALaterSignInOrASignOutSilencesTheAttempt) {
  service_.answer("POST", "/api/auth/device/code", {code_reply(5, 600, "https://x.example/d")});
  script_polls({kPending, kPending, kToken});

  auto first = start();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  auto second = start();
  // The cancel is carried out on a worker: wait until only the second attempt sleeps.
  ASSERT_TRUE(cloud::test::eventually(
      [&] { return second->messages().size() == 1 && clock_->sleepers() == 1; }));
  cloud::test::settle();
  ASSERT_EQ(clock_->sleepers(), 1u);
  std::vector<Json> events = finish(*second);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "signed_in");
  // The first attempt was cancelled in its first wait: it never polled and heard nothing more.
  cloud::test::settle();
  ASSERT_EQ(first->messages().size(), 1u);
  EXPECT_EQ(Json::parse(first->messages()[0])["type"], "code");
  EXPECT_EQ(polls(), (std::vector<seconds>{seconds(5), seconds(10), seconds(15)}));

  // Signing out during an attempt: silent, and signed out afterwards.
  auto third = start();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  auto out = rt_.block_on(sign_out(app_, Arguments()));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, Json(nullptr));
  clock_->advance(seconds(60));
  cloud::test::settle();
  EXPECT_EQ(third->messages().size(), 1u);
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_FALSE(rt_.block_on(context_->client()).signed_in());
  EXPECT_FALSE(store_->value().has_value());
}

// The store's remove fails, and sign_out answers that error, but the client is already signed out.
TEST_F(SignIn, SignOutAnswersTheStoresErrorButForgetsTheTokenInMemory) {
  sign_in_context();
  store_->fail_remove = "the keyring is locked";
  auto out = rt_.block_on(sign_out(app_, Arguments()));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("the keyring is locked"), std::string::npos)
      << out.error().display();
  EXPECT_FALSE(rt_.block_on(context_->client()).signed_in());
}

}  // namespace
}  // namespace tovana::app::account
