// Which job of a run starts next: the fixed stage order, the caps, translate-in-order, closing,
// skipping, and a randomised run that checks every rule at every step.

#include "pipeline/run/scheduler.hpp"

#include "scene/tests/state/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace tovana::pipeline {
namespace {

using scene::EntityId;
using scene::testing::eid;
using Job = std::pair<EntityId, Stage>;

// The four stages in their fixed run order, as the runs below use them: detection, reading,
// translation, cleaning.
constexpr std::array<Stage, 4> kFour = kAllStages;

// Page ids eid(1) to eid(n) in that order; n = 0 gives an empty list, which the random test uses
// for a run with no work.
std::vector<EntityId> pages(std::uint32_t n) {
  std::vector<EntityId> out;
  for (std::uint32_t i = 1; i <= n; ++i)
    out.push_back(eid(i));
  return out;
}

// Drives a scheduler the way a run does: counts running jobs and hands them back.
struct Driver {
  // ids is declared before scheduler, so it is built first and is already filled when the
  // scheduler's constructor receives it; swapping the two members would hand the scheduler a
  // vector not yet constructed.
  Driver(std::uint32_t n, std::span<const Stage> stages, std::size_t width, bool in_order = false)
      : ids(pages(n)), scheduler(ids, stages, width, in_order) {}

  // The scheduler is handed the per-stage running counts on each call, so the driver must raise
  // the count of the job's stage itself, or the next call would see a free slot and exceed the
  // width.
  std::optional<Job> start() {
    auto job = scheduler.start_next(running);
    if (job) ++running[index_of(job->second)];
    return job;
  }
  // The count is lowered before the scheduler hears of the completion. The returned flag is true
  // only for the completion that finishes its page, as the later tests check.
  bool complete(const Job& job) {
    --running[index_of(job.second)];
    return scheduler.complete_stage(job.first, job.second);
  }
  // Starts jobs until the scheduler has nothing it may start under the current counts. Each job
  // started here stays counted until complete is called.
  std::vector<Job> start_all() {
    std::vector<Job> out;
    while (auto job = start())
      out.push_back(*job);
    return out;
  }

  std::vector<EntityId> ids;
  Scheduler scheduler;
  // Every stage starts at zero running jobs.
  RunningCounts running{};
};

// With width 1 and four stages, at most 4 + 1 - 1 = 4 pages are open at once. Six pages of four
// stages give 24 work items.
TEST(Scheduler, WidthOneKeepsEveryStageBusyOnItsOwnPage) {
  Driver d(6, kFour, 1);
  EXPECT_EQ(d.scheduler.open_page_limit(), 4u);
  EXPECT_EQ(d.scheduler.total_work_items(), 24u);
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(1), Stage::Detection}}));
  d.complete({eid(1), Stage::Detection});
  // Page 2 detects beside page 1 reading.
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(1), Stage::Ocr}, {eid(2), Stage::Detection}}));
  d.complete({eid(1), Stage::Ocr});
  d.complete({eid(2), Stage::Detection});
  EXPECT_EQ(d.start_all(),
            (std::vector<Job>{
                {eid(1), Stage::Translation}, {eid(2), Stage::Ocr}, {eid(3), Stage::Detection}}));
  d.complete({eid(3), Stage::Detection});
  // Page 3 cannot read yet because page 2 holds the one reading slot, so only page 4 starts
  // detecting.
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(4), Stage::Detection}}));
  d.complete({eid(4), Stage::Detection});
  // Four pages are open: page 5 waits although detection is free.
  EXPECT_EQ(d.scheduler.open_pages(), 4u);
  // Pages 1 to 4 are open, which is the limit of four.
  EXPECT_EQ(d.start_all(), std::vector<Job>{});
  d.complete({eid(1), Stage::Translation});
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(1), Stage::Inpainting}}));
  EXPECT_TRUE(d.complete({eid(1), Stage::Inpainting}));
  // Page 1 is the first to finish, so the cursor moves past it.
  EXPECT_EQ(d.scheduler.cursor(), 1u);
  // Page 2 still reads, so page 3 waits for the one reading slot.
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(5), Stage::Detection}}));
  d.complete({eid(2), Stage::Ocr});
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(2), Stage::Translation}, {eid(3), Stage::Ocr}}));
}

// With width 2 both detections start. After close, the two open pages may still go on to reading,
// but no third page is opened.
TEST(Scheduler, ClosedLetsOpenPagesFinishAndOpensNoOther) {
  Driver d(5, kFour, 2);
  auto first = d.start_all();
  ASSERT_EQ(first, (std::vector<Job>{{eid(1), Stage::Detection}, {eid(2), Stage::Detection}}));
  d.scheduler.close();
  d.complete(first[0]);
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(1), Stage::Ocr}}));
  d.complete(first[1]);
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(2), Stage::Ocr}}));
  EXPECT_EQ(d.scheduler.open_pages(), 2u);
}

// Width 3 lets all three pages detect in the first round and read in the second, which leaves only
// translation to start.
TEST(Scheduler, TranslateInOrderWaitsForEveryEarlierPage) {
  const std::array<Stage, 3> stages = {Stage::Detection, Stage::Ocr, Stage::Translation};
  Driver d(3, stages, 3, true);
  for (int round = 0; round < 2; ++round) {
    for (const Job& job : d.start_all())
      d.complete(job);
  }
  // Every page has read; only page 1 may translate.
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(1), Stage::Translation}}));
  // Page 3 read long before, still waits for page 2.
  d.complete({eid(1), Stage::Translation});
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(2), Stage::Translation}}));
  d.complete({eid(2), Stage::Translation});
  EXPECT_EQ(d.start_all(), (std::vector<Job>{{eid(3), Stage::Translation}}));

  // Without the flag the three translate together.
  Driver free(3, stages, 3, false);
  for (int round = 0; round < 2; ++round) {
    for (const Job& job : free.start_all())
      free.complete(job);
  }
  EXPECT_EQ(free.start_all().size(), 3u);
}

// Skipping marks page 1's three pending stages and leaves its running detection alone. The page
// does not end here: it ends only when that detection completes.
TEST(Scheduler, SkippingLeavesARunningStageRunning) {
  Driver d(2, kFour, 1);
  const Job detecting = *d.start();
  EXPECT_EQ(d.scheduler.skip_page(eid(1)), (std::pair<std::size_t, bool>(3, false)));
  // A second skip of page 1 finds nothing left pending, and an unknown page is ignored.
  EXPECT_EQ(d.scheduler.skip_page(eid(1)), (std::pair<std::size_t, bool>(0, false)));
  EXPECT_EQ(d.scheduler.skip_page(eid(99)), (std::pair<std::size_t, bool>(0, false)));
  EXPECT_TRUE(d.complete(detecting));
  EXPECT_EQ(d.scheduler.open_pages(), 0u);
  EXPECT_EQ(d.scheduler.cursor(), 1u);
}

// Cleaning waits only on the stages the run includes, so it follows detection directly.
TEST(Scheduler, CleaningFollowsDetectionWhenTheRunHasNothingBetween) {
  const std::array<Stage, 2> stages = {Stage::Detection, Stage::Inpainting};
  Driver d(1, stages, 1);
  d.complete(*d.start());
  EXPECT_EQ(d.start(), (std::optional<Job>({eid(1), Stage::Inpainting})));
}

// A run with one stage and width 2, so each completion ends its page.
TEST(Scheduler, CompletingAFinishedPageAgainChangesNothing) {
  const std::array<Stage, 1> stages = {Stage::Ocr};
  Driver d(2, stages, 2);
  auto jobs = d.start_all();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(d.complete(jobs[0]));
  EXPECT_EQ(d.scheduler.open_pages(), 1u);
  // A repeat completion and a completion for a page not in the run both return false and change
  // neither the open count nor the cursor.
  EXPECT_FALSE(d.scheduler.complete_stage(eid(1), Stage::Ocr));
  EXPECT_FALSE(d.scheduler.complete_stage(eid(42), Stage::Ocr));
  EXPECT_EQ(d.scheduler.open_pages(), 1u);
  EXPECT_EQ(d.scheduler.cursor(), 1u);
}

// With one stage and width 1, the open-page limit is 1 + 1 - 1 = 1. A retry must release the
// page's open slot as well as its stage slot, or neither page could start again.
TEST(Scheduler, ARetriedFirstStageClosesItsPageAgain) {
  // One slot for one page: the re-run must get the slot back, or the run stalls.
  const std::array<Stage, 1> stages = {Stage::Translation};
  Driver d(2, stages, 1);
  const Job job = *d.start();
  // A retried job is not completed, so the driver has to release its running count by hand.
  --d.running[index_of(job.second)];
  EXPECT_TRUE(d.scheduler.retry(job.first, job.second));
  // The job is no longer running after the first retry, so a second retry of it is refused.
  EXPECT_FALSE(d.scheduler.retry(job.first, job.second));
  EXPECT_EQ(d.scheduler.open_pages(), 0u);
  EXPECT_EQ(d.start(), std::optional<Job>(job));
  EXPECT_EQ(d.scheduler.open_pages(), 1u);
  EXPECT_TRUE(d.complete(job));
  EXPECT_EQ(d.start(), std::optional<Job>({eid(2), Stage::Translation}));
}

// Random runs: random completions, skips and re-runs, with every rule checked after each start.
TEST(Scheduler, RandomRunsKeepEveryRuleAndFinishEveryItem) {
  // A fixed seed makes any failing trial repeatable.
  std::mt19937 random(20261216);
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<Stage> stages;
    // Each stage is kept with a chance of one half, in kAllStages order; a trial that keeps none
    // is drawn again.
    while (stages.empty()) {
      for (Stage s : kAllStages) {
        if (random() % 2 != 0) stages.push_back(s);
      }
    }
    // Up to 24 pages, so runs with no pages are included.
    const std::uint32_t n = random() % 25;
    const std::size_t width = 1 + random() % 5;
    const bool in_order = random() % 2 != 0;
    Driver d(n, stages, width, in_order);
    // The open-page bound of stage count plus width minus one, the same figure the width-one test
    // and the set-up tests read from the scheduler.
    const std::size_t open_limit = stages.size() + width - 1;

    std::map<Job, EntryState> state;  // the test's own record of every entry
    std::vector<Job> running;
    std::uint64_t completed = 0;
    auto done = [&](const EntityId& page, Stage s) {
      auto it = state.find({page, s});
      return it != state.end() && it->second == EntryState::Done;
    };
    auto page_index = [&](const EntityId& page) {
      return std::find(d.ids.begin(), d.ids.end(), page) - d.ids.begin();
    };
    auto finished = [&](const EntityId& page) {
      return std::all_of(stages.begin(), stages.end(), [&](Stage s) { return done(page, s); });
    };

    // The step cap only bounds the loop. A run normally breaks out once nothing is running and
    // nothing can start.
    for (int step = 0; step < 100000; ++step) {
      while (auto job = d.start()) {
        const auto& [page, stage] = *job;
        // No job may be handed out while it is still running or after it is done.
        ASSERT_NE(state[*job], EntryState::Running);
        ASSERT_NE(state[*job], EntryState::Done);
        state[*job] = EntryState::Running;
        running.push_back(*job);
        // The count already includes this job, so it may equal the width but never exceed it.
        ASSERT_LE(d.running[index_of(stage)], width);
        // Every stage the run places before this one must be done on the same page.
        for (Stage before : stages) {
          if (index_of(before) < index_of(stage)) {
            ASSERT_TRUE(done(page, before));
          }
        }
        // With in-order translation, every earlier page must already have translated.
        if (in_order && stage == Stage::Translation) {
          for (std::ptrdiff_t i = 0; i < page_index(page); ++i) {
            ASSERT_TRUE(done(d.ids[i], Stage::Translation)) << "page " << i << " not translated";
          }
        }
        // A page counts as open once any of its stages has left pending, and until all of them are
        // done. This independent count must match the scheduler's own.
        std::size_t open = 0;
        for (const EntityId& p : d.ids) {
          bool started = false;
          for (Stage s : stages) {
            started |= state.count({p, s}) > 0 && state[{p, s}] != EntryState::Pending;
          }
          if (started && !finished(p)) ++open;
        }
        ASSERT_LE(open, open_limit);
        ASSERT_EQ(open, d.scheduler.open_pages());
      }
      if (running.empty()) break;
      const std::size_t pick = random() % running.size();
      const Job job = running[pick];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(pick));
      // One time in ten the job is retried, one in ten it completes and its page is then skipped,
      // and otherwise it simply completes.
      const unsigned choice = random() % 10;
      if (choice == 0) {
        // A superseded output: back to pending, to be run again.
        --d.running[index_of(job.second)];
        ASSERT_TRUE(d.scheduler.retry(job.first, job.second));
        state[job] = EntryState::Pending;
        continue;
      }
      // The completion should report the page's end exactly when it turns an unfinished page into
      // a finished one.
      const bool was_finished = finished(job.first);
      state[job] = EntryState::Done;
      const bool ends = d.complete(job);
      ++completed;
      EXPECT_EQ(ends, !was_finished && finished(job.first));
      if (choice == 1) {
        // A failed page: its pending stages are skipped.
        const auto [marked, page_ended] = d.scheduler.skip_page(job.first);
        std::size_t pending = 0;
        for (Stage s : stages) {
          auto& entry = state[{job.first, s}];
          if (entry == EntryState::Pending) {
            entry = EntryState::Done;
            ++pending;
          }
        }
        EXPECT_EQ(marked, pending);
        EXPECT_EQ(page_ended, pending > 0 && finished(job.first) && !ends);
        // Skipped stages count as finished work toward the run's total.
        completed += marked;
      }
    }
    EXPECT_TRUE(running.empty());
    for (const EntityId& p : d.ids)
      EXPECT_TRUE(finished(p));
    // Every work item is accounted for exactly once, by completion or by skip. The cursor then
    // stands past all n pages.
    EXPECT_EQ(completed, d.scheduler.total_work_items());
    EXPECT_EQ(d.scheduler.open_pages(), 0u);
    EXPECT_EQ(d.scheduler.cursor(), n);
  }
}

}  // namespace
}  // namespace tovana::pipeline
