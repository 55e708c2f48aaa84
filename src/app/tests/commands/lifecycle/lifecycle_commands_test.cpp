// subscribe through the registry: it answers only once start-up is complete, keeps the channels it
// is given (a later call replaces them), and answers with the jobs and the canvas of that moment.
// Also the job record's JSON, which the answer and the job channel carry.

#include "app/commands/lifecycle/lifecycle_commands.hpp"
#include "app/tests/channels.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "desktop/desktop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// The registry of these tests binds only the command under test.
Body subscribe_only(std::string_view name) {
  // Any other name gets an empty `Body`, which the registry gets back for a command that is not
  // bound.
  return name == "subscribe" ? Body(lifecycle::subscribe) : Body();
}

// subscribe takes the application handle only, which is always there.
bool handle_only(ContextParam param, AppHandle&) {
  // Only the application handle counts as available, so a command needing any other context
  // parameter cannot be served by this registry.
  return param == ContextParam::kHandle;
}

// Records the answer the registry gives. Every member takes the mutex because the answer arrives
// on a runtime thread while the test polls `done()` from its own thread.
class Answer final : public Responder {
 public:
  void resolve(const Json& value) override {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  // `subscribe` answers in JSON, so a bytes answer is recorded as an error string, which `value()`
  // then reports.
  void resolve_bytes(std::vector<std::uint8_t>) override {
    std::lock_guard lock(mutex_);
    error_ = "answered with bytes";
  }
  void reject(const std::string& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return value_ || error_;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  Json value() {
    std::lock_guard lock(mutex_);
    // An error recorded instead of a value fails the test here. With no answer at all, a null
    // `Json` is returned.
    EXPECT_FALSE(error_) << *error_;
    return value_.value_or(Json());
  }

 private:
  std::mutex mutex_;
  std::optional<Json> value_;
  std::optional<std::string> error_;
};

// A runtime with two worker threads and one compute thread for these tests.
runtime::RuntimeOptions two_workers() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  return o;
}

class Subscribe : public ::testing::Test {
 protected:
  // The shared-state members are built before this body runs, so `manage` receives live pointers.
  // If `Desktop::create` fails, the failure is reported and the desktop is never managed.
  Subscribe() : rt_(two_workers()), app_(std::make_shared<AppHandle>(rt_)) {
    app_->state().manage(canvas_);
    app_->state().manage(jobs_);
    app_->state().manage(project_);
    app_->state().manage(processing_);
    app_->state().manage(init_);
    auto make =
        []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
      co_return desktop::Desktop::create(std::nullopt);
    };
    auto desktop = rt_.block_on(make());
    EXPECT_TRUE(desktop) << (desktop ? "" : desktop.error().full_text());
    if (desktop) app_->state().manage(*desktop);
  }

  // One call of subscribe with three new channels, handles 1, 2 and 3 of `channels`.
  using Channels = std::map<int, std::shared_ptr<testing::RecordingChannel>>;

  // Replaces handles 1 to 3 in `channels` on every call. The resolver captures a copy of the map,
  // so it keeps that moment's channels and returns nullptr for any other handle.
  std::shared_ptr<Answer> subscribe(Registry& registry, Channels& channels) {
    for (int handle : {1, 2, 3})
      channels[handle] = std::make_shared<testing::RecordingChannel>();
    ChannelResolver resolve = [channels](const Json& handle) -> std::shared_ptr<Channel> {
      auto it = channels.find(handle.get<int>());
      return it == channels.end() ? nullptr : it->second;
    };
    auto answer = std::make_shared<Answer>();
    // `onCanvas`, `onJob` and `onProject` map to handles 1, 2 and 3 in that order. The tests below
    // read messages by those handles.
    Json args = {{"onCanvas", 1}, {"onJob", 2}, {"onProject", 3}};
    registry.handle(Call("subscribe", args, answer, resolve));
    return answer;
  }

  runtime::Runtime rt_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<CanvasChannel> canvas_ = std::make_shared<CanvasChannel>();
  std::shared_ptr<JobChannel> jobs_ = std::make_shared<JobChannel>();
  std::shared_ptr<ProjectChannel> project_ = std::make_shared<ProjectChannel>();
  std::shared_ptr<Processing> processing_ = std::make_shared<Processing>();
  std::shared_ptr<Initialization> init_ = std::make_shared<Initialization>();
};

TEST_F(Subscribe, AnswersOnceStartUpIsCompleteAndKeepsTheChannels) {
  Registry registry(app_, subscribe_only, handle_only);
  Channels channels;
  auto answer = subscribe(registry, channels);
  // Start-up still runs: the call waits, and nothing is stored yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This only shows that no answer came within 100 ms and that no channel was stored while
  // start-up was still running.
  EXPECT_FALSE(answer->done());
  EXPECT_FALSE(canvas_->has_channel());
  EXPECT_FALSE(jobs_->has_channel());
  EXPECT_FALSE(project_->has_channel());

  // Completing start-up releases the waiting call. `eventually` keeps polling until the answer
  // arrives or the wait runs out.
  init_->complete();
  ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
  // No job, nothing shown: the canvas carries only its generation.
  EXPECT_EQ(answer->value().dump(),
            R"({"jobs":[],"canvas":{"page":null,"revision":null,"generation":0,"size":[0,0],)"
            R"("element_frames":[],"texts":[]}})");
  EXPECT_TRUE(canvas_->has_channel());
  EXPECT_TRUE(jobs_->has_channel());
  EXPECT_TRUE(project_->has_channel());
  // subscribe sends nothing itself.
  for (const auto& [handle, channel] : channels)
    EXPECT_TRUE(channel->messages().empty()) << handle;
}

TEST_F(Subscribe, ALaterCallReplacesEveryChannelAndAnswersWithThatMoment) {
  // Start-up is complete before either call, so each call answers with the state of its own
  // moment.
  init_->complete();
  Registry registry(app_, subscribe_only, handle_only);
  Channels first, second;
  auto answer = subscribe(registry, first);
  ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
  EXPECT_EQ(answer->value()["jobs"], Json::array());

  const Job job(JobId::make());
  processing_->put_job(job);
  // The job was added after the first answer, so only the second answer lists it.
  answer = subscribe(registry, second);  // the interface reloaded
  ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
  EXPECT_EQ(answer->value()["jobs"], Json::array({Json(job)}));

  jobs_->publish(job);
  project_->publish(std::nullopt);
  canvas_->publish(app_->state().get<desktop::Desktop>()->canvas_state());
  // The publishes come after the second call, so the first call's channels must stay silent and
  // each of the second's must get exactly one message.
  for (int handle : {1, 2, 3}) {
    EXPECT_TRUE(first[handle]->messages().empty()) << handle;
    EXPECT_EQ(second[handle]->messages().size(), 1u) << handle;
  }
  EXPECT_EQ(second[2]->messages()[0], Json(job).dump());
  // Handle 3 is the project channel, and publishing no project writes JSON null.
  EXPECT_EQ(second[3]->messages()[0], "null");
}

TEST_F(Subscribe, AMissingChannelFailsBeforeWaiting) {
  Registry registry(app_, subscribe_only, handle_only);
  auto answer = std::make_shared<Answer>();
  // `onProject` is left out while the resolver would accept any handle. This shows the error comes
  // from argument parsing and not from resolving a channel.
  registry.handle(Call("subscribe", Json{{"onCanvas", 1}, {"onJob", 2}}, answer,
                       [](const Json&) { return std::make_shared<testing::RecordingChannel>(); }));
  // Start-up is not complete, yet the argument error answers at once.
  ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
  EXPECT_EQ(answer->error(),
            "invalid args `onProject` for command `subscribe`: command subscribe missing required "
            "key onProject");
  EXPECT_FALSE(project_->has_channel());
  EXPECT_FALSE(canvas_->has_channel());
}

TEST(JobRecord, KeysInOrderWithEveryOptionalFieldPresent) {
  const JobId id(base::Uuid::parse("3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b").value());
  const JobId before(base::Uuid::parse("0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d").value());
  const auto page = scene::EntityId::parse("0190a0a4-8f5e-7c3a-9b1d-2e4f6a8b0c1d").value();
  const auto line = scene::EntityId::parse("0190a0a4-8f5e-7c3a-9b1d-2e4f6a8b0c1e").value();

  // `ordered_json` keeps keys in the order the writer emits them. A bare job is running, with zero
  // counts, nulls and empty lists.
  EXPECT_EQ(Json(Job(id)).dump(),
            R"({"id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b","state":"running","completed":0,)"
            R"("total":0,"page":null,"stage":null,"model":null,"pages":[],"error":null,)"
            R"("blocked":[],"over":[],"failed":[],"changes":0,"notes":[],"blocks":null,)"
            R"("follows":null})");

  Job job(id, before);
  job.state = JobState::kFailed;
  job.completed = 3;
  job.total = 8;
  job.page = page;
  job.stage = pipeline::Stage::Ocr;
  job.model = "m-2";
  job.pages = {page};
  job.error = "the service is unavailable";
  job.blocked = {page};
  job.over = {line};
  job.failed = {page};
  job.changes = 2;
  job.notes = {JobNote{page, line, JobNoteReason::kNoArea, std::nullopt},
               JobNote{page, std::nullopt, JobNoteReason::kBlockUsed, "timed out"}};
  job.blocks = BlockProgress{1, 4};
  const std::string p = page.to_string(), l = line.to_string();
  // Ids are written in string form, the note reasons in snake_case, and `follows` is the second
  // constructor argument.
  EXPECT_EQ(Json(job).dump(),
            R"({"id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b","state":"failed","completed":3,)"
            R"("total":8,"page":")" + p + R"(","stage":"ocr","model":"m-2","pages":[")" + p +
                R"("],"error":"the service is unavailable","blocked":[")" + p +
                R"("],"over":[")" + l + R"("],"failed":[")" + p +
                R"("],"changes":2,"notes":[{"page":")" + p + R"(","line":")" + l +
                R"(","reason":"no_area","detail":null},{"page":")" + p +
                R"(","line":null,"reason":"block_used","detail":"timed out"}],)"
                R"("blocks":{"done":1,"total":4},"follows":"0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d"})");
}

TEST(JobRecord, StatesAndNoteReasonsAreSpelledInTheirOrder) {
  const std::vector<std::string_view> states = {"running", "finished", "failed", "stopped"};
  // Casts indices 0 to 3 to `JobState` and expects each name at the same position.
  for (std::uint8_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(job_state_name(static_cast<JobState>(i)), states[i]);
  const std::vector<std::string_view> reasons = {"no_text", "no_area", "block_refunded",
                                                 "block_used"};
  // `job_note_reason` maps codes 0 to 3 to reasons, and `value()` would throw for any code it
  // rejects. Code 4, one past the last reason, must give an empty result.
  for (std::uint8_t code = 0; code < reasons.size(); ++code)
    EXPECT_EQ(job_note_reason_name(job_note_reason(code).value()), reasons[code]);
  EXPECT_FALSE(job_note_reason(4));
}

}  // namespace
}  // namespace tovana::app
