// Jobs over an open project with stage processors that the test drives: stop_job, the committer
// that stores each stage's output, the job's task with its progress, undo steps, follow-ups and
// final state, and what a failed start leaves behind.

#include "app/commands/processing/processing_commands.hpp"
#include "app/jobs/pipeline_committer.hpp"
#include "app/tests/commands/job_fixture.hpp"
#include "app/tests/warnings.hpp"

#include "cloud/client.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/run/script.hpp"
#include "scene/components/layers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

using pipeline::Stage;
using pipeline::testing::Act;
using scene::EntityId;
using testing::Json;
namespace request = pipeline::request;
namespace scope = pipeline::scope;

class Jobs : public testing::JobFixture {
 protected:
  Jobs() { pages_ = open_new("A", 4); }

  // Starts the job through the fixture and returns its id, adding a test failure with the error's
  // text when the start is refused.
  JobId started(JobStart start) {
    auto id = this->start(std::move(start));
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return *id;
  }
  // Waits for the job's last record; if none comes, an empty Json is returned, so field checks on
  // it fail.
  Json finished(const JobId& job) {
    auto end = wait_end(job);
    EXPECT_TRUE(end) << "the job never ended";
    return end.value_or(Json());
  }
  // A job over exactly these pages, in the given order.
  static JobStart over(std::vector<EntityId> pages, request::Operation operation) {
    return JobStart(scope::Pages(std::move(pages)), std::move(operation));
  }
  // Runs only the detection stage.
  static request::Operation detection() {
    return request::Operation(request::Operation::Only(Stage::Detection));
  }

  // A user edit on the first page, recorded as its own undo step.
  storage::Revision user_edit(std::uint32_t boxes) {
    scene::Edit edit = project().snapshot().edit();
    pipeline::script::CheckOrder order;
    order.boxes = boxes;
    EXPECT_TRUE(edit.set(pages_[0], order));
    auto done = rt_.block_on(project().commit(std::move(edit).finish().value()));
    EXPECT_TRUE(done);
    // Adds the commit to the undo steps; the UndoSteps test relies on each user_edit adding
    // exactly one step.
    project().record_commit(*done);
    // The revision lets a later job join this step through options.join.
    return done->revision;
  }

  std::vector<EntityId> pages_;
};

TEST_F(Jobs, StopJobAsksTwiceAndKnowsNoEndedJob) {
  // The job waits for the pipeline while the job it follows runs, so it cannot end between the
  // two asks.
  processors_->delay = std::chrono::milliseconds(50);
  const JobId first = started(JobStart(scope::Project(), request::Operation::Full()));
  JobStart follow = over({pages_[0]}, detection());
  // The follower waits for the pipeline until the first job gives it up.
  follow.follows = first;
  const JobId job = started(std::move(follow));
  for (int i = 0; i < 2; ++i) {
    // Stopping a running job answers null, and asking a second time is accepted as well.
    auto stopped = run(processing::stop_job, {job.to_string()});
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_TRUE(stopped->is_null());
  }
  ASSERT_TRUE(run(processing::stop_job, {first.to_string()}));
  // Stopping the first job also ends the follower, which is stopped rather than run.
  EXPECT_EQ(finished(first)["state"], "stopped");
  EXPECT_EQ(finished(job)["state"], "stopped");
  // Once the job has ended, stop_job no longer knows it and fails.
  auto after = run(processing::stop_job, {job.to_string()});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), fmt::format("job {} is not running", job.to_string()));
}

TEST_F(Jobs, AfterStopAllTheTaskPublishesNothingMore) {
  processors_->delay = std::chrono::milliseconds(50);
  const JobId job = started(JobStart(scope::Project(), request::Operation::Full()));
  // Stops every running task at once, without going through stop_job.
  processing_->stop_all();
  // After stop_all, stop_job no longer accepts the job.
  EXPECT_FALSE(run(processing::stop_job, {job.to_string()}));
  // The number of records published so far; nothing may be added after stop_all.
  const std::size_t published = records(job).size();
  // The next run waits for the stopped one to give up the pipeline; by its end the first is over.
  processors_->delay = std::chrono::milliseconds(0);
  // A later job waits for the stopped task to release the pipeline, so when it finishes the first
  // task is over.
  finished(started(over({pages_[0]}, detection())));
  EXPECT_EQ(records(job).size(), published);
  // No final record follows stop_all: the last one published still says "running".
  EXPECT_EQ(records(job).back()["state"], "running");
}

TEST_F(Jobs, ProgressCountsEveryStageOfEveryPage) {
  processors_->decide = [this](const EntityId& page, Stage stage,
                               int) -> tl::expected<Act, pipeline::ErrorChain> {
    // Every write counts as a change; the one skip on page 2 does not.
    return page == pages_[1] && stage == Stage::Ocr ? Act::Skip : Act::Write;
  };
  // Two stages over four pages.
  request::Operation two(request::Operation::Stages({Stage::Detection, Stage::Ocr}));
  const JobId job = started(JobStart(scope::Project(), two));
  const Json end = finished(job);
  const auto all = records(job);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front()["state"], "running");
  // The first record is published before any work is counted.
  EXPECT_EQ(all.front()["total"], 0);
  for (const Json& record : all)
    EXPECT_LE(record["completed"].get<std::uint64_t>(), record["total"].get<std::uint64_t>());
  EXPECT_EQ(end["state"], "finished");
  // 4 pages × 2 stages = 8 steps; the skipped step still counts as completed.
  EXPECT_EQ(end["total"], 8);
  EXPECT_EQ(end["completed"], 8);
  // 8 steps minus the one skip = 7 changes.
  EXPECT_EQ(end["changes"], 7);
  // The pages list is empty once the job has ended.
  EXPECT_EQ(end["pages"], Json::array());
  EXPECT_TRUE(end["error"].is_null());
}

TEST_F(Jobs, UndoSteps) {
  // Without a list every commit is a step of its own.
  const std::size_t before = project().undo_steps().size();
  finished(started(over({pages_[0], pages_[1]}, detection())));
  // Two pages with one stage each give two commits, hence two steps.
  EXPECT_EQ(project().undo_steps().size(), before + 2);

  // One step of the job's three commits.
  JobStart one = over({pages_[1], pages_[2], pages_[3]}, request::Operation::Full());
  // Overrides the full operation, leaving one commit per page, three in all.
  one.operation = request::Operation(request::Operation::Only(Stage::Ocr));
  // one_step gathers the job's commits into a single undo step.
  one.options.one_step = true;
  finished(started(std::move(one)));
  ASSERT_EQ(project().undo_steps().size(), before + 3);
  EXPECT_EQ(project().undo_steps().back().size(), 3u);

  // Joined to the edit's step while that is the last one ...
  const storage::Revision edit = user_edit(1);
  JobStart joined = over({pages_[0], pages_[1]},
                         request::Operation(request::Operation::Only(Stage::Translation)));
  // The job joins the step of the edit, which is still the last step.
  joined.options.join = edit;
  finished(started(std::move(joined)));
  // The edit added one step; the job added none because it joined.
  ASSERT_EQ(project().undo_steps().size(), before + 4);
  // The edit's revision followed by the job's two page commits: 3.
  EXPECT_EQ(project().undo_steps().back().size(), 3u);
  EXPECT_EQ(project().undo_steps().back().front(), edit);

  // ... and a step of its own once another step came after it.
  const storage::Revision older = user_edit(2);
  user_edit(3);
  JobStart late =
      over({pages_[2]}, request::Operation(request::Operation::Only(Stage::Translation)));
  // This revision's step is no longer the last one, since user_edit(3) came after it.
  late.options.join = older;
  finished(started(std::move(late)));
  // 4 + the two edits + the job's own step = before + 7; its one page gives a step of one commit.
  ASSERT_EQ(project().undo_steps().size(), before + 7);
  EXPECT_EQ(project().undo_steps().back().size(), 1u);

  // A run that changes nothing records nothing.
  processors_->decide = [](const EntityId&, Stage, int) -> tl::expected<Act, pipeline::ErrorChain> {
    // Stage answers that change nothing.
    return Act::Empty;
  };
  JobStart empty =
      over({pages_[3]}, request::Operation(request::Operation::Only(Stage::Inpainting)));
  empty.options.one_step = true;
  const Json end = finished(started(std::move(empty)));
  EXPECT_EQ(end["changes"], 0);
  // Even with one_step, a job without changes adds no step.
  EXPECT_EQ(project().undo_steps().size(), before + 7);
}

TEST_F(Jobs, FinalStates) {
  // The service keeps failing the first page while the run goes on with the others.
  processors_->decide = [this](const EntityId& page, Stage,
                               int) -> tl::expected<Act, pipeline::ErrorChain> {
    // Page 1 always gets a 503 "busy"; the other pages are still written.
    if (page == pages_[0])
      return tl::unexpected(pipeline::testing::service(cloud::ApiError::Http{503, "busy"}));
    return Act::Write;
  };
  testing::CaptureWarnings log;
  // True once a captured log event has exactly this message.
  auto logged = [&log](std::string_view message) {
    const auto events = log.events();
    return std::ranges::any_of(events, [message](const auto& e) { return e.message == message; });
  };
  const Json failed = finished(started(over({pages_[0], pages_[1]}, detection())));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["error"].get<std::string>().find("busy"), std::string::npos) << failed["error"];
  // The record names the failing page as "page" and lists it under "failed".
  EXPECT_EQ(failed["page"], pages_[0].to_string());
  EXPECT_EQ(failed["failed"], Json::array({pages_[0].to_string()}));
  EXPECT_TRUE(logged("processing finished with failed pages"));

  // The same, stopped once the page has failed: stopped wins over failed.
  processors_->delay = std::chrono::milliseconds(20);
  const JobId job = started(over(pages_, detection()));
  // Polls for up to about 5 s until the job's record is gone or its pages no longer start with the
  // first page, so that the failure has already happened before the stop.
  for (int i = 0; i < 5000; ++i) {
    auto record = processing_->job(job);
    if (!record || (!record->pages.empty() && record->pages.front() != pages_[0])) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(run(processing::stop_job, {job.to_string()}));
  // A stop after a page failure ends the job as "stopped", not "failed".
  EXPECT_EQ(finished(job)["state"], "stopped");

  // A run that cannot start: failed, logged.
  processors_->decide = nullptr;
  processors_->delay = std::chrono::milliseconds(0);
  // An operation with no stages cannot start; the job still ends with a final record.
  const Json broken = finished(
      started(JobStart(scope::Project(), request::Operation(request::Operation::Stages()))));
  EXPECT_EQ(broken["state"], "failed");
  EXPECT_NE(broken["error"].get<std::string>().find("at least one pipeline stage must be selected"),
            std::string::npos)
      << broken["error"];
  EXPECT_TRUE(logged("processing failed"));

  // After the failures and the stop, a plain job runs to its end.
  EXPECT_EQ(finished(started(over({pages_[0]}, detection())))["state"], "finished");
}

TEST_F(Jobs, AFollowUpStartsBeforeTheJobEndsAndJoinsItsStep) {
  JobStart first = over({pages_[0]}, detection());
  // The follow-up runs OCR on the same page.
  first.follow_up.emplace(scope::Pages({pages_[0]}),
                          request::Operation(request::Operation::Only(Stage::Ocr)));
  // The parent's and the child's commits are expected to share one step.
  first.options.one_step = true;
  const std::size_t steps = project().undo_steps().size();
  const JobId parent = started(std::move(first));
  finished(parent);

  std::vector<Json> all;
  for (const std::string& message : job_messages_->messages())
    all.push_back(Json::parse(message));
  // The position of the parent's final record among all job messages.
  const auto parent_end = std::ranges::find_if(
      all, [&](const Json& r) { return r["id"] == parent.to_string() && r["state"] != "running"; });
  // The child is found only by its "follows" field.
  const auto child_first =
      std::ranges::find_if(all, [&](const Json& r) { return r["follows"] == parent.to_string(); });
  ASSERT_NE(child_first, all.end());
  // The child is announced before the parent publishes its end.
  EXPECT_LT(child_first - all.begin(), parent_end - all.begin());
  const JobId child(base::Uuid::parse((*child_first)["id"].get<std::string>()).value());
  EXPECT_EQ(finished(child)["state"], "finished");
  // One new step holding two commits: the parent's detection and the child's OCR.
  ASSERT_EQ(project().undo_steps().size(), steps + 1);
  EXPECT_EQ(project().undo_steps().back().size(), 2u);
}

TEST_F(Jobs, NoFollowUpAfterAStopOrAnError) {
  // Every stage answer fails, so the first pass ends in an error.
  processors_->decide = [](const EntityId&, Stage, int) -> tl::expected<Act, pipeline::ErrorChain> {
    return tl::unexpected(pipeline::ErrorChain("no"));
  };
  for (bool stop : {false, true}) {
    if (stop) {
      // The second pass runs normally but slowly, so that the stop arrives mid-run.
      processors_->decide = nullptr;
      processors_->delay = std::chrono::milliseconds(100);
    }
    JobStart start = over({pages_[0], pages_[1]}, detection());
    start.follow_up.emplace(scope::Project(), request::Operation::Full());
    const JobId job = started(std::move(start));
    if (stop) {
      ASSERT_TRUE(run(processing::stop_job, {job.to_string()}));
    }
    finished(job);
    // No record of either pass names the job in "follows", so no follow-up was started.
    for (const std::string& message : job_messages_->messages())
      EXPECT_NE(Json::parse(message)["follows"], job.to_string());
  }
}

TEST_F(Jobs, OfTwoStartsOneRegisters) {
  processors_->delay = std::chrono::milliseconds(100);
  auto both =
      [](std::shared_ptr<AppHandle> app) -> runtime::Task<std::vector<tl::expected<JobId, Error>>> {
    // Both starts are spawned before either is awaited, so they race to register.
    auto a = runtime::spawn(start_job(app, JobStart(scope::Project(), request::Operation::Full())));
    auto b = runtime::spawn(start_job(app, JobStart(scope::Project(), request::Operation::Full())));
    std::vector<tl::expected<JobId, Error>> out;
    out.push_back(co_await std::move(a));
    out.push_back(co_await std::move(b));
    co_return out;
  };
  const auto results = rt_.block_on(both(app_));
  const auto ok = std::ranges::count_if(results, [](const auto& r) { return r.has_value(); });
  // Exactly one of the two starts registers.
  ASSERT_EQ(ok, 1);
  for (const auto& r : results) {
    if (!r) {
      // The loser is refused with this message.
      EXPECT_EQ(r.error().display(), "another process is already running");
    } else {
      // Stopping the winner keeps the test from waiting through a full slowed run.
      ASSERT_TRUE(run(processing::stop_job, {r->to_string()}));
      finished(*r);
    }
  }
}

TEST_F(Jobs, NoProjectNoJob) {
  // With no project open, a start is refused and nothing is registered.
  rt_.block_on(close_current_project(app_));
  auto refused = start(JobStart(scope::Project(), request::Operation::Full()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "no project is open");
  EXPECT_TRUE(processing_->idle());
}

class BeforeStartUp : public testing::JobFixture {
 protected:
  // The fixture manages no Pipeline, so every start fails with kNoPipeline.
  BeforeStartUp() : JobFixture(1, false) { open_new("A", 1); }
};

TEST_F(BeforeStartUp, AStartIsRefusedUntilThePipelineIsSetUp) {
  auto refused = start(JobStart(scope::Project(), request::Operation::Full()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kNoPipeline);
  EXPECT_TRUE(processing_->idle());
}

// ---- The committer ----

class Committer : public Jobs {
 protected:
  // Output of a stage on the first page, built on the revision the project has now.
  scene::Patch output(std::uint32_t lines) {
    // Built on the current snapshot, so a later commit makes this output stale.
    scene::Edit edit = project().snapshot().edit();
    pipeline::script::CheckOrder order;
    order.lines = lines;
    EXPECT_TRUE(edit.set(pages_[0], order));
    return std::move(edit).finish().value();
  }
  tl::expected<pipeline::CommitAnswer, Error> commit(PipelineCommitter& committer,
                                                     scene::Patch patch) {
    return rt_.block_on(committer.commit_output(std::move(patch)));
  }
  void user_commit(scene::Patch patch) {
    auto done = rt_.block_on(project().commit(std::move(patch)));
    ASSERT_TRUE(done) << done.error().display();
  }

  // A fresh id; tests that read the job's change count register it first with put_job.
  JobId job_ = JobId::make();
};

TEST_F(Committer, StoresCountsAndShows) {
  Job record(job_);
  processing_->put_job(record);
  // No revision list, so each commit is stored as its own undo step.
  PipelineCommitter committer(app_, nullptr, job_);
  const std::size_t steps = project().undo_steps().size(), shown = session().size();
  // The output is made before the user's edit below.
  scene::Patch patch = output(7);
  {
    // The user moved on meanwhile, on another page: the output is rebased, not refused.
    scene::Edit edit = project().snapshot().edit();
    ASSERT_TRUE(edit.set(pages_[2], pipeline::script::CheckOrder()));
    user_commit(std::move(edit).finish().value());
    // The user's commit is recorded as its own undo step.
    project().record(UndoStep{project().snapshot().revision()});
  }
  // The output is rebased onto the user's newer revision instead of being refused.
  auto answer = commit(committer, std::move(patch));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->kind, pipeline::CommitAnswer::Kind::Committed);
  EXPECT_EQ(answer->snapshot.revision(), project().snapshot().revision());
  // One step for the user's edit and one for the committed output.
  EXPECT_EQ(project().undo_steps().size(), steps + 2);
  // The commit adds one change to the job's record and one "canvas" message.
  EXPECT_EQ(processing_->job(job_)->changes, 1u);
  EXPECT_EQ(session().size(), shown + 1);
  EXPECT_EQ(session().back(), "canvas");
}

TEST_F(Committer, RedundantOutputStoresNothing) {
  processing_->put_job(Job(job_));
  // The list where commits would be gathered; it must stay empty.
  auto list = std::make_shared<RevisionList>();
  PipelineCommitter committer(app_, list, job_);
  // Output that holds nothing once it is brought onto the newest revision.
  scene::Patch patch = project().snapshot().edit().finish().value();
  user_commit(output(5));
  const storage::Revision revision = project().snapshot().revision();
  const std::size_t shown = session().size();
  auto answer = commit(committer, std::move(patch));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->kind, pipeline::CommitAnswer::Kind::Committed);
  // Nothing is stored: the revision is unchanged, the job counts no change and no canvas message
  // goes out.
  EXPECT_EQ(project().snapshot().revision(), revision);
  EXPECT_EQ(processing_->job(job_)->changes, 0u);
  EXPECT_TRUE(list->take().empty());
  EXPECT_EQ(session().size(), shown);
}

TEST_F(Committer, AnEditThatRemovedTheTargetSupersedesTheOutput) {
  PipelineCommitter committer(app_, nullptr, job_);
  scene::Patch patch = output(5);
  scene::Edit removal = project().snapshot().edit();
  // Removes the very page the output writes to.
  ASSERT_TRUE(removal.remove_entity(pages_[0]));
  user_commit(std::move(removal).finish().value());
  const storage::Revision revision = project().snapshot().revision();
  testing::CaptureWarnings log;
  auto answer = commit(committer, std::move(patch));
  ASSERT_TRUE(answer) << answer.error().display();
  // The commit call succeeds, but its answer reports the output as superseded, carrying the
  // snapshot of the removal.
  EXPECT_EQ(answer->kind, pipeline::CommitAnswer::Kind::Superseded);
  EXPECT_EQ(answer->snapshot.revision(), revision);
  EXPECT_EQ(project().snapshot().revision(), revision);
  const auto events = log.events();
  const auto line = std::ranges::find_if(events, [](const auto& e) {
    return e.message == "pipeline output was superseded by a document edit";
  });
  ASSERT_NE(line, events.end());
  // The warning carries a non-empty error text.
  EXPECT_FALSE(line->error.empty());
}

TEST_F(Committer, ACommitWaitingWhileTheProjectClosesFindsNone) {
  PipelineCommitter committer(app_, nullptr, job_);
  scene::Patch patch = output(5);
  auto race = [](std::shared_ptr<CurrentProject> current, PipelineCommitter* committer,
                 scene::Patch patch) -> runtime::Task<tl::expected<pipeline::CommitAnswer, Error>> {
    // Holding the project lock makes the spawned commit wait.
    auto guard = co_await current->lock();
    auto waiting = runtime::spawn(committer->commit_output(std::move(patch)));
    // Gives the commit time to start waiting for the lock.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    // Closes the project while the lock is still held; the lock is released just after.
    guard.slot().reset();
    { auto released = std::move(guard); }
    auto answer = co_await std::move(waiting);
    co_return answer;
  };
  auto answer = rt_.block_on(race(current_, &committer, std::move(patch)));
  ASSERT_FALSE(answer);
  // When the waiting commit gets the lock, it finds no project and fails.
  EXPECT_EQ(answer.error().display(), "no project is open");
}

// ---- What a failed start leaves ----

class FailedStart : public Jobs {
 protected:
  FailedStart() {
    cloud::Client::Options options;
    options.version = "1.0.21";
    options.base = "http://127.0.0.1:9";
    options.tokens = std::make_shared<cloud::token::MemoryStore>();
    options.legacy = cloud::token::LegacyPath(dir_ / "no-such-folder" / "device-token");
    auto client = cloud::Client::create(std::move(options));
    EXPECT_TRUE(client);
    // A context of the fixture's own, so the tests can read its agreements.
    context_ = std::make_shared<pipeline::stages::service::TovanaContext>(*std::move(client),
                                                                          "no-detector.onnx");
    // installed_ keeps the Override alive for the fixture's whole life.
    installed_.emplace(context_);
  }
  // A cleanup layer the user painted on the page.
  void user_cleanup(const EntityId& page) {
    scene::Edit edit = project().snapshot().edit();
    // A new child entity of the page, placed last among its children.
    const EntityId layer = edit.add_entity(page, scene::Position::Last{}).value();
    // A raster layer of kind Cleanup, marked as made by the user.
    ASSERT_TRUE(edit.set(layer, scene::RasterLayer{scene::Origin::user(), "Cleanup",
                                                   scene::RasterLayerKind::Cleanup}));
    user_commit(std::move(edit).finish().value());
  }
  void user_commit(scene::Patch patch) {
    auto done = rt_.block_on(project().commit(std::move(patch)));
    ASSERT_TRUE(done) << done.error().display();
  }
  JobId busy() {
    // It changes nothing, so that the project's undo steps are the test's own.
    processors_->delay = std::chrono::milliseconds(300);
    processors_->decide = [](const EntityId&, Stage,
                             int) -> tl::expected<Act, pipeline::ErrorChain> { return Act::Empty; };
    // Runs on the fourth page only, away from the pages the tests list.
    return started(over({pages_[3]}, request::Operation::Full()));
  }

  std::shared_ptr<pipeline::stages::service::TovanaContext> context_;
  std::optional<pipeline::stages::service::TovanaContext::Override> installed_;
};

TEST_F(FailedStart, WithdrawsTheAgreementsItRecorded) {
  const JobId running = busy();
  JobStart start = over({pages_[0], pages_[1]}, detection());
  // The start records agreements for its pages before it is refused.
  start.options.agree = 25;
  auto refused = this->start(std::move(start));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "another process is already running");
  // The refusal withdraws the agreements for both pages.
  EXPECT_FALSE(context_->agreed(pages_[0]));
  EXPECT_FALSE(context_->agreed(pages_[1]));
  // Lets the busy job end before the test ends.
  finished(running);
}

TEST_F(FailedStart, KeepsTheCleanupItDroppedUndoable) {
  user_cleanup(pages_[0]);
  user_cleanup(pages_[1]);
  const JobId running = busy();
  const std::size_t steps = project().undo_steps().size();
  // A full run over both pages drops their cleanup before the start is refused.
  JobStart start = over({pages_[0], pages_[1]}, request::Operation::Full());
  start.options.one_step = true;
  auto refused = this->start(std::move(start));
  ASSERT_FALSE(refused);
  // The two removals happened, and undo takes both back at once.
  ASSERT_EQ(project().undo_steps().size(), steps + 1);
  // Both removals fall in one step, because one_step is set.
  EXPECT_EQ(project().undo_steps().back().size(), 2u);
  finished(running);
}

TEST_F(FailedStart, DropsCleanupOnlyOfListedPagesThatAreCleaned) {
  user_cleanup(pages_[0]);
  auto children = [this] {
    // The number of direct children of the first page, the cleanup layer among them.
    return project().snapshot().children(pages_[0]).value().to_vector().size();
  };
  const std::size_t before = children();
  // With project scope no page is listed, so the cleanup layer stays.
  finished(started(JobStart(scope::Project(), request::Operation::Full())));
  // The page is listed, but detection does not clean it, so the layer stays.
  finished(started(over({pages_[0]}, detection())));
  EXPECT_EQ(children(), before);
  // Inpainting on the listed page drops the user's cleanup layer: one child fewer.
  finished(
      started(over({pages_[0]}, request::Operation(request::Operation::Only(Stage::Inpainting)))));
  EXPECT_EQ(children(), before - 1);
}

}  // namespace
}  // namespace tovana::app
