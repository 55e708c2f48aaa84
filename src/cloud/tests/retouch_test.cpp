#include "cloud/tests/client_fixture.hpp"

namespace tovana::cloud {
namespace {

using std::chrono::seconds;
using testing::Reply;

class RetouchTest : public test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The start reply carries task id task/7. Individual tests replace the poll answers, and one
    // replaces the upload answer.
    service_.answer("POST", "/api/v1/redraw",
                    {service_.ticket_reply("redraw", {{"id", "task/7"}, {"credits", 1}})});
    service_.answer("POST", "/tickets/redraw", {Reply::json(R"({"queued":true})")});
  }
  // The task id is percent-encoded in the poll's path.
  static constexpr const char* kPollPath = "/api/v1/redraw/task%2F7";

  // Returns the outcome paired with a runtime::Duration that tests compare against the expected
  // sum of pauses.
  std::pair<tl::expected<retouch_poll::Outcome, ApiError>, runtime::Duration> redraw() {
    return drive(client_.retouch("p1", test::bytes("crop"), 1024, 768));
  }
  // Counts only the GET polls of this task.
  std::size_t polls() const { return service_.requests("GET", kPollPath).size(); }
};

// A 503 is the failure that is retried; a bare 202 means the result is not ready yet.
const Reply kBusy = Reply::json(R"({"error":"busy"})", 503);
const Reply kNotReady = Reply::status_only(202);

// Two not-ready answers, then the image: three polls 3 s apart make 9 s. The start body sends the
// size as WxH, here 1024x768. The upload carries one image part named page.png, the polls use the
// user's token, and the permit is back at the end.
TEST_F(RetouchTest, NotReadyTwiceThenTheImage) {
  service_.answer("GET", kPollPath, {kNotReady, kNotReady, Reply::bytes("PNGDATA", "image/png")});
  auto [outcome, took] = redraw();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto* done = std::get_if<retouch_poll::Done>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->content_type, "image/png");
  EXPECT_EQ(done->image, test::bytes("PNGDATA"));
  EXPECT_EQ(took, seconds(9));
  EXPECT_EQ(polls(), 3u);

  auto start = service_.requests("POST", "/api/v1/redraw");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"pageId":"p1","size":"1024x768"})");
  auto upload = service_.requests("POST", "/tickets/redraw");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].header("Authorization"), "Bearer ticket-redraw-1");
  ASSERT_EQ(upload[0].part_names(), std::vector<std::string>{"image"});
  EXPECT_EQ(upload[0].parts[0].filename, "page.png");
  EXPECT_EQ(upload[0].parts[0].content_type, "image/png");
  EXPECT_EQ(service_.requests("GET", kPollPath)[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);
}

// A 200 whose JSON holds an error yields a Failed outcome, not an ApiError. A bare 200 yields
// Failed with the message "failed" and refunded set to true.
TEST_F(RetouchTest, FailuresReportedByTheService) {
  service_.answer("GET", kPollPath,
                  {Reply::json(R"({"error":"could not redraw","refunded":false})")});
  auto [failed, took] = redraw();
  ASSERT_TRUE(failed);
  auto* f = std::get_if<retouch_poll::Failed>(&*failed);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, "could not redraw");
  EXPECT_FALSE(f->refunded);

  service_.answer("GET", kPollPath, {Reply::status_only(200)});
  auto [empty, took2] = redraw();
  auto* e = std::get_if<retouch_poll::Failed>(&*empty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "failed");
  EXPECT_TRUE(e->refunded);
}

// Five 503s in a row end the polling. The message names the task id, and refunded is false.
TEST_F(RetouchTest, FiveBusyAnswersCannotBeConfirmed) {
  service_.answer("GET", kPollPath, {kBusy});
  auto [outcome, took] = redraw();
  ASSERT_TRUE(outcome);
  auto* f = std::get_if<retouch_poll::Failed>(&*outcome);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message,
            "Result not confirmed (task task/7). Check this task before starting again.");
  EXPECT_FALSE(f->refunded);
  EXPECT_EQ(polls(), 5u);
  // Pauses of 3 s, then 6, 12, 15 and 15 after each failure.
  EXPECT_EQ(took, seconds(3 + 6 + 12 + 15 + 15));
}

// The not-ready answer at 51 s resets both the failure count and the pause, so the fifth failure
// never comes. The sixth poll, 3 s later at 54 s, returns the image.
TEST_F(RetouchTest, NotReadyResetsTheFailureCountAndThePause) {
  service_.answer("GET", kPollPath,
                  {kBusy, kBusy, kBusy, kBusy, kNotReady, Reply::bytes("x", "image/webp")});
  auto [outcome, took] = redraw();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<retouch_poll::Done>(*outcome));
  EXPECT_EQ(polls(), 6u);
  EXPECT_EQ(took, seconds(3 + 6 + 12 + 15 + 15 + 3));
}

// A 404 with page_expired maps to ApiError::PageExpired and ends after the first poll at 3 s, with
// no retry.
TEST_F(RetouchTest, OtherErrorsEndAtOnce) {
  service_.answer("GET", kPollPath, {Reply::json(R"({"error":"page_expired"})", 404)});
  auto [outcome, took] = redraw();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<ApiError::PageExpired>());
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(took, seconds(3));
}

// The service answers not-ready forever, so polls run every 3 s up to 657 s (219 of them). The
// call gives up at 660 s with the same unconfirmed message as the busy case.
TEST_F(RetouchTest, TheDeadlineEndsAPollingThatNeverFinishes) {
  service_.answer("GET", kPollPath, {kNotReady});
  auto [outcome, took] = redraw();
  ASSERT_TRUE(outcome);
  auto* f = std::get_if<retouch_poll::Failed>(&*outcome);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, retouch_poll::unconfirmed("task/7").message);
  EXPECT_EQ(took, seconds(660));
  EXPECT_EQ(polls(), 219u);  // at 3, 6, ..., 657 s
}

// With concurrency 1, the retouch holds its single permit across the start, the upload and every
// poll, including the sleeps between polls. A find_page call started meanwhile therefore waits
// until the retouch ends.
TEST_F(RetouchTest, OnePermitForTheWholeRedraw) {
  client_.set_concurrency(1);
  service_.answer("GET", kPollPath, {kNotReady, Reply::bytes("x", "image/png")});
  auto redraw_task = rt_.spawn(client_.retouch("p1", test::bytes("crop"), 4, 4));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(client_.limiter()->state().in_use, 1u);
  // A page call meanwhile waits for the slot.
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p1"})")});
  auto page_task = rt_.spawn(client_.find_page("h"));
  test::settle();
  EXPECT_FALSE(page_task.is_finished());
  while (!redraw_task.is_finished()) {
    // Advances the test clock by a second whenever the redraw sleeps. The 20 ms bound keeps the
    // loop moving when the task is not asleep.
    if (clock_->wait_for_sleepers(1, std::chrono::milliseconds(20))) clock_->advance(seconds(1));
  }
  ASSERT_TRUE(page_task.wait());
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);
}

// A 401 on the upload fails the call with a fixed message. The start is not retried, nothing is
// polled, no clock time passes and the permit is freed. An upload answer that is not JSON is
// reported as ApiError::Http.
TEST_F(RetouchTest, AFailedStartPollsNothing) {
  service_.answer("POST", "/tickets/redraw", {Reply::json(R"({"error":"invalid_ticket"})", 401)});
  auto [outcome, took] = redraw();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "the upload was not accepted");
  EXPECT_EQ(service_.requests("POST", "/api/v1/redraw").size(), 1u);  // not retried
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(took, seconds(0));
  EXPECT_EQ(client_.limiter()->state().in_use, 0u);

  service_.answer("POST", "/tickets/redraw", {Reply::bytes("<html>", "text/html")});
  auto [not_json, took2] = redraw();
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().is<ApiError::Http>());
}

}  // namespace
}  // namespace tovana::cloud
