// Whole runs over a real scene session with fake processors: commits, failures and how many of
// them a run takes, content and price refusals, running out of credits, superseded output, the
// run lock, and the bounds on concurrency.

#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/tests/run_fixture.hpp"
#include "runtime/testing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <new>
#include <thread>

namespace tovana::pipeline {
namespace {

using namespace testing;

using Decision = tl::expected<Act, ErrorChain>;

Decision transient() {
  return tl::unexpected(service(cloud::ApiError::Http{503, "busy"}));
}

class RunLoop : public RunFixture {
 protected:
  RunLoop() : RunFixture(6) {}
  std::size_t page_at(const EntityId& page) const {
    return static_cast<std::size_t>(std::find(pages_.begin(), pages_.end(), page) - pages_.begin());
  }
};

TEST_F(RunLoop, AFullRunCommitsEveryStageOfEveryPage) {
  const auto base = session_->snapshot().revision();
  auto report = execute(request(), 2);
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->completed, 24u);
  EXPECT_EQ(report->total, 24u);
  EXPECT_FALSE(report->stopped);
  EXPECT_EQ(report->base_revision, base);
  EXPECT_EQ(report->revision, session_->snapshot().revision());
  EXPECT_EQ(committer_->labels.size(), 24u);
  EXPECT_EQ(events_.all<progress::StageDone>().size(), 24u);
  EXPECT_EQ(events_.all<progress::PageFinished>().size(), 6u);
  // The last stage's mark is what each page holds.
  for (const auto& page : pages_)
    EXPECT_EQ(mark<script::CheckOrder>(page)->lines, 4u);
}

TEST_F(RunLoop, AStopBeforeTheRunStartsNothing) {
  request::Request r = request();
  r.stop.stop();
  auto report = execute(std::move(r));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->stopped);
  EXPECT_EQ(report->completed, 0u);
  EXPECT_TRUE(committer_->labels.empty());
}

// One detection at a time, so completions arrive in page order.
TEST_F(RunLoop, ThreeFailuresInARowStopTheRunAndAnythingElseResetsTheCount) {
  // F F U F F: never three in a row, so the run ends with four failed pages.
  const std::vector<int> pattern = {0, 0, 1, 0, 0, 2};
  processors_->decide = [&](const EntityId& page, Stage, int) -> Decision {
    const int what = pattern[page_at(page)];
    if (what == 1) return Act::Empty;
    if (what == 2) return Act::Write;
    return transient();
  };
  auto report = execute(request(request::Operation::Only(Stage::Detection)));
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->failed, (std::vector<EntityId>{pages_[0], pages_[1], pages_[3], pages_[4]}));
  ASSERT_TRUE(report->first_failure);
  EXPECT_EQ(report->first_failure->first, pages_[0]);

  // F F F: the third stops the run with its own error.
  processors_->decide = [&](const EntityId& page, Stage, int) -> Decision {
    if (page_at(page) >= 3) return Act::Write;
    return tl::unexpected(
        ErrorChain(cloud::ApiError::Http{503, "page " + std::to_string(page_at(page))}));
  };
  auto stopped = execute(request(request::Operation::Only(Stage::Detection)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().stage(), Stage::Detection);
  EXPECT_NE(stopped.error().full_message().find("page 2"), std::string::npos);
  EXPECT_EQ(processors_->processed(pages_[3], Stage::Detection), 0);
}

class ManyPages : public RunFixture {
 protected:
  ManyPages() : RunFixture(22) {}
};

TEST_F(ManyPages, NineFailedPagesThenATenthStopsTheRun) {
  // Every other page fails, so there are never two in a row; pages 21 and 22 come after the
  // tenth failure at page 20.
  std::map<EntityId, std::size_t> at;
  for (std::size_t i = 0; i < pages_.size(); ++i)
    at[pages_[i]] = i;
  processors_->decide = [&](const EntityId& page, Stage, int) -> Decision {
    if (at[page] % 2 == 0) return Act::Write;
    return tl::unexpected(
        ErrorChain(cloud::ApiError::Http{502, "page " + std::to_string(at[page])}));
  };
  auto stopped = execute(request(request::Operation::Only(Stage::Detection)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().full_message().find("page 19"), std::string::npos);
  EXPECT_EQ(processors_->processed(pages_[20], Stage::Detection), 0);
  // Nine failures are taken in a run that ends there.
  request::Request r(scope::Pages({pages_.begin(), pages_.begin() + 19}),
                     request::Operation::Only(Stage::Detection));
  auto report = execute(std::move(r));
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->failed.size(), 9u);
}

TEST_F(RunLoop, RefusalsAndPricesMarkThePageAndSkipItsOtherStages) {
  processors_->decide = [&](const EntityId& page, Stage stage, int) -> Decision {
    if (page == pages_[0] && stage == Stage::Ocr) {
      return tl::unexpected(service(cloud::ApiError::ContentBlocked{"violence", false}));
    }
    if (page == pages_[1] && stage == Stage::Translation) {
      return tl::unexpected(service(cloud::ApiError::Price{2.5, false}));
    }
    return Act::Write;
  };
  // Page 3's detection finds it over the allowance.
  over_[pages_[2]] = 4.0;
  auto report = execute(request(), 2);
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->blocked, std::vector<EntityId>{pages_[0]});
  std::set<EntityId> over(report->over.begin(), report->over.end());
  EXPECT_EQ(over, (std::set<EntityId>{pages_[1], pages_[2]}));
  EXPECT_EQ(report->over.size(), 2u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(report->completed, report->total);

  EXPECT_EQ(mark<blocked::ContentBlocked>(pages_[0]), (blocked::ContentBlocked{"violence", false}));
  EXPECT_EQ(mark<over::OverAllowance>(pages_[1]), (over::OverAllowance{2.5, "translation"}));
  EXPECT_EQ(mark<over::OverAllowance>(pages_[2]), (over::OverAllowance{4.0, "page"}));
  EXPECT_EQ(processors_->processed(pages_[0], Stage::Translation), 0);
  EXPECT_EQ(processors_->processed(pages_[1], Stage::Inpainting), 0);
  EXPECT_EQ(processors_->processed(pages_[2], Stage::Ocr), 0);

  // A later reading of the marked page clears its mark.
  processors_->decide = nullptr;
  request::Request again(scope::Pages({pages_[2]}), request::Operation::Only(Stage::Ocr));
  ASSERT_TRUE(execute(std::move(again)).has_value());
  EXPECT_FALSE(mark<over::OverAllowance>(pages_[2]));
}

// A page priced over the allowance once and within it at a later detection loses its page mark;
// a mark for the price of its reading or translation is not detection's to clear.
TEST_F(RunLoop, ADetectionWithinTheAllowanceClearsTheStalePageMark) {
  processors_->decide = [&](const EntityId& page, Stage stage, int) -> Decision {
    if (page == pages_[1] && stage == Stage::Translation) {
      return tl::unexpected(service(cloud::ApiError::Price{2.5, false}));
    }
    return Act::Write;
  };
  over_[pages_[0]] = 4.0;
  ASSERT_TRUE(execute(request()).has_value());
  ASSERT_EQ(mark<over::OverAllowance>(pages_[0]), (over::OverAllowance{4.0, "page"}));
  ASSERT_EQ(mark<over::OverAllowance>(pages_[1]), (over::OverAllowance{2.5, "translation"}));

  // The page's detection mark moved on, so that detecting it again is a change to commit.
  scene::Edit edit = session_->snapshot().edit();
  script::CheckOrder moved;
  moved.lines = 9;
  ASSERT_TRUE(edit.set(pages_[0], moved).has_value());
  ASSERT_TRUE(rt_.block_on(session_->commit(std::move(edit).finish().value())).has_value());

  processors_->decide = nullptr;
  over_.clear();
  auto report = execute(request(request::Operation::Only(Stage::Detection)));
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_TRUE(report->over.empty());
  EXPECT_FALSE(mark<over::OverAllowance>(pages_[0]));
  EXPECT_EQ(mark<over::OverAllowance>(pages_[1]), (over::OverAllowance{2.5, "translation"}));
}

TEST_F(RunLoop, OutOfCreditsLetsOpenPagesFinishAndOpensNoOther) {
  processors_->decide = [&](const EntityId& page, Stage stage, int) -> Decision {
    if (page == pages_[1] && stage == Stage::Detection) {
      return tl::unexpected(service(cloud::ApiError::InsufficientCredits{}));
    }
    return Act::Write;
  };
  processors_->delay = std::chrono::milliseconds(2);
  auto result = execute(request());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().credits());
  // With width 1 at most four pages are open; whatever opened ran to its end.
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (i == 1) continue;
    const bool opened = processors_->processed(pages_[i], Stage::Detection) > 0;
    if (!opened) continue;
    EXPECT_EQ(processors_->processed(pages_[i], Stage::Inpainting), 1) << "page " << i;
  }
  EXPECT_EQ(processors_->processed(pages_[0], Stage::Inpainting), 1);
  EXPECT_EQ(processors_->processed(pages_[5], Stage::Detection), 0);
}

// The Mend: output given up after three supersessions was not stored, so the job is not
// reported done and the over-allowance mark it would have cleared stays.
TEST_F(RunLoop, OutputSupersededThreeTimesIsGivenUpAndNotReportedDone) {
  scene::Edit edit = session_->snapshot().edit();
  ASSERT_TRUE(edit.set(pages_[1], over::OverAllowance{1.5, "read"}).has_value());
  ASSERT_TRUE(rt_.block_on(session_->commit(std::move(edit).finish().value())).has_value());

  const std::string reading = "Pipeline ocr for page " + pages_[1].to_string();
  committer_->supersede = [&](const std::string& label) { return label == reading; };
  request::Request r(scope::Pages({pages_[1]}), request::Operation::Only(Stage::Ocr));
  r.progress = events_.callback();
  auto report = execute(std::move(r));
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(processors_->processed(pages_[1], Stage::Ocr), 3);
  EXPECT_EQ(report->completed, 1u);
  EXPECT_EQ(events_.count<progress::StageDone>(pages_[1], Stage::Ocr), 0u);
  EXPECT_EQ(events_.count<progress::StageUnchanged>(pages_[1], Stage::Ocr), 1u);
  EXPECT_EQ(mark<over::OverAllowance>(pages_[1]), (over::OverAllowance{1.5, "read"}));

  // Superseded twice, the third run commits and clears the mark.
  int superseded = 0;
  committer_->supersede = [&](const std::string& label) {
    return label == reading && ++superseded <= 2;
  };
  request::Request again(scope::Pages({pages_[1]}), request::Operation::Only(Stage::Ocr));
  again.progress = events_.callback();
  ASSERT_TRUE(execute(std::move(again)).has_value());
  EXPECT_EQ(processors_->processed(pages_[1], Stage::Ocr), 6);
  EXPECT_EQ(events_.count<progress::StageDone>(pages_[1], Stage::Ocr), 1u);
  EXPECT_FALSE(mark<over::OverAllowance>(pages_[1]));
}

// The user edits the mark of page 1 while its job runs, and another job's commit brings that edit
// into the run's latest snapshot before page 1's output arrives: the output, which replaces the
// mark it saw, no longer rebases, and is superseded as it is when it reaches the committer first.
TEST_F(RunLoop, AUserEditOnARunningPageSupersedesItsOutputWhicheverJobEndsFirst) {
  std::atomic<bool> edited{false};
  const std::string other = "Pipeline detection for page " + pages_[1].to_string();
  // The committer's user edit lands on the first page.
  committer_->supersede = [&](const std::string& label) {
    return label == other && !edited.exchange(true);
  };
  processors_->decide = [&](const EntityId& page, Stage, int attempt) -> Decision {
    if (page == pages_[0] && attempt == 1) {
      EXPECT_TRUE(runtime::testing::eventually([&] { return edited.load(); }));
    }
    return Act::Write;
  };
  auto report = execute(request(request::Operation::Only(Stage::Detection)), 2);
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->completed, report->total);
  EXPECT_EQ(processors_->processed(pages_[0], Stage::Detection), 2);
  // The user's edit already holds what the second run writes.
  EXPECT_EQ(events_.count<progress::StageUnchanged>(pages_[0], Stage::Detection), 1u);
  EXPECT_EQ(mark<script::CheckOrder>(pages_[0])->lines, 1u);
}

TEST_F(RunLoop, AFailedRunStillKeepsTheOutputOfRunningJobs) {
  processors_->decide = [&](const EntityId& page, Stage stage, int) -> Decision {
    if (page == pages_[0] && stage == Stage::Ocr) return tl::unexpected(ErrorChain("broken"));
    return Act::Write;
  };
  auto result = execute(request(), 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "pipeline ocr failed: tovana failed");
  // Nothing starts after the failure, but nothing that ran was lost.
  for (const auto& label : committer_->labels)
    EXPECT_EQ(label.rfind("Pipeline ", 0), 0u);
  std::size_t written = 0;
  for (const auto& page : pages_)
    if (mark<script::CheckOrder>(page)) ++written;
  EXPECT_GE(written, 1u);
}

TEST_F(RunLoop, ConcurrencyStaysWithinTheWidth) {
  processors_->delay = std::chrono::milliseconds(3);
  processors_->gather = 2;
  auto report = execute(request(), 2);
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  for (Stage stage : kAllStages)
    EXPECT_LE(processors_->most_running(stage), 2u);
  EXPECT_EQ(processors_->most_running(Stage::Detection), 2u);
  EXPECT_LE(events_.most_open(), 4u + 2u - 1u);
  EXPECT_GT(events_.most_open(), 2u);
}

TEST_F(RunLoop, TwoExecutesRunOneAfterTheOther) {
  processors_->delay = std::chrono::milliseconds(5);
  storage::testing::TempDir other_dir;
  auto other = rt_.block_on(scene::Session::create(other_dir / "other"));
  ASSERT_TRUE(other.has_value());
  {
    scene::Edit edit = other->snapshot().edit();
    scene::Page page;
    page.width = 10;
    page.height = 10;
    ASSERT_TRUE(edit.add_page(page, scene::Position::Last{}).has_value());
    ASSERT_TRUE(rt_.block_on(other->commit(std::move(edit).finish().value())).has_value());
  }
  SessionCommitter other_committer(*other);

  // Each run is active from its plan to its last finished page; never two at once.
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  auto ended = [&](int pages) {
    auto done = std::make_shared<std::atomic<int>>(0);
    return [&, pages, done](const progress::Progress& event) {
      if (std::holds_alternative<progress::Started>(event)) {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      } else if (std::holds_alternative<progress::PageFinished>(event)) {
        ++finished;
        if (++*done == pages) --active;
      }
    };
  };
  Pipeline pipeline(processors_->stages());
  request::Request first{scope::Project(), request::Operation::Only(Stage::Detection)};
  auto first_callback = ended(6);
  first.progress =
      std::make_shared<const std::function<void(const progress::Progress&)>>(first_callback);
  request::Request second{scope::Project(), request::Operation::Only(Stage::Detection)};
  auto second_callback = ended(1);
  second.progress =
      std::make_shared<const std::function<void(const progress::Progress&)>>(second_callback);

  auto a = rt_.spawn(pipeline.execute(session_->snapshot(), std::move(first), *committer_));
  auto b = rt_.spawn(pipeline.execute(other->snapshot(), std::move(second), other_committer));
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_TRUE(ra.has_value() && ra->has_value());
  ASSERT_TRUE(rb.has_value() && rb->has_value());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(finished.load(), 7);
}

// A large image is enough for std::bad_alloc. Calls to `decide` come from the skip check first,
// then from the processor: both must end as a failed job, not a run that never ends.
TEST_F(RunLoop, AStageThatThrowsEndsItsJobAsFailedAndTheNextRunStarts) {
  for (int throwing_call : {1, 2}) {
    SCOPED_TRACE(throwing_call == 1 ? "skip check throws" : "processor throws");
    auto calls = std::make_shared<std::atomic<int>>(0);
    processors_->decide = [&, calls](const EntityId& page, Stage, int) -> Decision {
      if (page == pages_[0] && ++*calls == throwing_call) throw std::bad_alloc();
      return Act::Write;
    };
    Pipeline pipeline(processors_->stages());
    auto first = rt_.spawn(pipeline.execute(
        session_->snapshot(), request(request::Operation::Only(Stage::Detection)), *committer_));
    ASSERT_TRUE(runtime::testing::eventually([&] { return first.is_finished(); }));
    auto failed = first.wait();
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().stage(), Stage::Detection);
    EXPECT_NE(failed->error().full_message().find("std::bad_alloc"), std::string::npos)
        << failed->error().full_message();

    auto second = rt_.spawn(pipeline.execute(
        session_->snapshot(), request(request::Operation::Only(Stage::Detection)), *committer_));
    ASSERT_TRUE(runtime::testing::eventually([&] { return second.is_finished(); }));
    auto next = second.wait();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->has_value()) << next->error().full_message();
  }
}

// A job that is busy when its run is cancelled still goes on to its next suspension point, and
// may call the service or write the stage context until then: the run, and the run lock with it,
// ends only after its jobs.
TEST_F(RunLoop, ACancelledRunEndsAfterItsJobsAndOnlyThenLetsTheNextRunStart) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  processors_->decide = [&](const EntityId&, Stage, int) -> Decision {
    if (!entered.exchange(true)) {
      released.wait();  // busy, not suspended: the cancel cannot stop it here
      note("old job");
    }
    return Act::Write;
  };
  Pipeline pipeline(processors_->stages());
  auto first = rt_.spawn(pipeline.execute(
      session_->snapshot(), request(request::Operation::Only(Stage::Detection)), *committer_));
  ASSERT_TRUE(runtime::testing::eventually([&] { return entered.load(); }));
  first.cancel();

  std::atomic<bool> started{false};
  request::Request next = request(request::Operation::Only(Stage::Detection));
  auto on_start = [&](const progress::Progress& event) {
    if (std::holds_alternative<progress::Started>(event) && !started.exchange(true))
      note("next run");
  };
  next.progress = std::make_shared<const std::function<void(const progress::Progress&)>>(on_start);
  auto second = rt_.spawn(pipeline.execute(session_->snapshot(), std::move(next), *committer_));
  // The next run gets a moment in which it must not start; then the old job is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  (void)first.wait();
  auto report = second.wait();
  ASSERT_TRUE(report.has_value() && report->has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"old job", "next run"}));
}

TEST_F(RunLoop, FinalizeNamesTheWorkLeftUndone) {
  StageRunner runner(processors_->stages());
  auto execution =
      Execution::create(runner, session_->snapshot(), request(), *committer_, 1).value();
  auto result = execution.finalize();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "pipeline failed: pipeline scheduler stopped after 0 of 24 work items");
  EXPECT_FALSE(result.error().stage());
}

}  // namespace
}  // namespace tovana::pipeline
