// One stage job from start to completion, and the commit step every piece of output goes
// through: rebase, label, the committer's answer and its checks.

#include "pipeline/tests/run_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::pipeline {
namespace {

using namespace testing;

class StageRunnerTest : public RunFixture {
 protected:
  StageJob job(Stage stage, StopToken stop = {}) {
    stages::StageInput input(session_->snapshot(), pages_[0],
                             std::make_shared<images::ImageCache>(), "en");
    return StageJob(std::move(input), std::move(stop), events_.callback(), stage);
  }
  StageCompletion run(StageJob job) {
    StageRunner runner(processors_->stages());
    return rt_.block_on(runner.run(std::move(job)));
  }
};

TEST_F(StageRunnerTest, OutcomesOfOneJob) {
  // Stopped before it starts: the processor is never asked and nothing is reported.
  StopToken stop;
  stop.stop();
  auto stopped = run(job(Stage::Detection, stop));
  ASSERT_TRUE(stopped.outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<outcome::Stopped>(*stopped.outcome));
  EXPECT_EQ(processors_->processed(pages_[0], Stage::Detection), 0);
  EXPECT_TRUE(events_.all<progress::StageStarted>().empty());

  processors_->decide = [](const EntityId&, Stage stage, int) -> tl::expected<Act, ErrorChain> {
    switch (stage) {
      case Stage::Detection:
        return Act::Empty;
      case Stage::Ocr:
        return Act::Skip;
      case Stage::Translation:
        return Act::Write;
      default:
        return tl::unexpected(service(cloud::ApiError::Provider{}));
    }
  };
  // An empty patch and a skip are both unchanged; only the empty patch ran the processor.
  auto empty = run(job(Stage::Detection));
  EXPECT_TRUE(std::holds_alternative<outcome::Unchanged>(*empty.outcome));
  EXPECT_EQ(events_.count<progress::StageStarted>(pages_[0], Stage::Detection), 1u);
  EXPECT_EQ(events_.count<progress::StageRunning>(pages_[0], Stage::Detection), 1u);
  auto skipped = run(job(Stage::Ocr));
  EXPECT_TRUE(std::holds_alternative<outcome::Unchanged>(*skipped.outcome));
  EXPECT_EQ(events_.count<progress::StageStarted>(pages_[0], Stage::Ocr), 0u);

  auto output = run(job(Stage::Translation));
  ASSERT_TRUE(std::holds_alternative<outcome::Output>(*output.outcome));
  EXPECT_EQ(output.model, "tovana");
  EXPECT_EQ(output.page, pages_[0]);
  EXPECT_EQ(output.stage, Stage::Translation);

  // A failure carries its stage and the processor's name over the cause, whose service error
  // the run can still find.
  auto failed = run(job(Stage::Inpainting));
  ASSERT_FALSE(failed.outcome.has_value());
  EXPECT_EQ(failed.outcome.error().message(), "pipeline inpainting failed: tovana failed");
  EXPECT_EQ(failed.outcome.error().stage(), Stage::Inpainting);
  EXPECT_TRUE(failed.outcome.error().passing());
}

TEST_F(StageRunnerTest, ValidateCommitChecksProjectAndRevision) {
  const scene::Snapshot current = session_->snapshot();
  EXPECT_TRUE(validate_commit(current, current).has_value());

  storage::testing::TempDir other_dir;
  auto other = rt_.block_on(scene::Session::create(other_dir / "other"));
  ASSERT_TRUE(other.has_value());
  // Another project fails even though its revision is not older.
  auto foreign = validate_commit(other->snapshot(), current);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "committer returned a snapshot from another project");

  scene::Edit edit = current.edit();
  script::CheckOrder order;
  order.lines = 9;
  ASSERT_TRUE(edit.set(pages_[0], order).has_value());
  auto newer = rt_.block_on(session_->commit(std::move(edit).finish().value()));
  ASSERT_TRUE(newer.has_value());
  auto back = validate_commit(newer->snapshot, current);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "committer returned an older scene revision");
}

// A committer that answers a fixed snapshot, whatever it is given.
class FixedCommitter : public Committer {
 public:
  explicit FixedCommitter(scene::Snapshot answer) : answer_(std::move(answer)) {}
  runtime::Task<tl::expected<CommitAnswer, ErrorChain>> commit(scene::Patch) override {
    ++calls;
    co_return CommitAnswer::committed(answer_);
  }
  int calls = 0;

 private:
  scene::Snapshot answer_;
};

TEST_F(StageRunnerTest, CommitPatchLabelsChecksAndHonoursTheStop) {
  StageRunner runner(processors_->stages());
  const scene::Snapshot base = session_->snapshot();
  auto patch_on = [&](const scene::Snapshot& s, std::size_t page = 1) {
    scene::Edit edit = s.edit();
    script::CheckOrder order;
    order.lines = 3;
    EXPECT_TRUE(edit.set(pages_[page], order).has_value());
    return std::move(edit).finish().value();
  };

  // Committed through the session: labelled with the stage and the page's hyphenated id.
  {
    request::Request r = request(request::Operation::Only(Stage::Translation));
    auto execution = Execution::create(runner, base, std::move(r), *committer_, 1).value();
    auto done = rt_.block_on(execution.commit_patch(pages_[1], Stage::Translation, patch_on(base)));
    ASSERT_TRUE(done.has_value()) << done.error().full_message();
    EXPECT_EQ(*done, CommitOutcome::Committed);
    ASSERT_EQ(committer_->labels.size(), 1u);
    EXPECT_EQ(committer_->labels[0], "Pipeline translation for page " + pages_[1].to_string());
    EXPECT_EQ(execution.latest().revision(), session_->snapshot().revision());
  }
  // An answer older than the run's latest snapshot fails the commit, in the stage.
  {
    FixedCommitter stale(base);
    const scene::Snapshot now = session_->snapshot();
    auto execution = Execution::create(runner, now, request(), stale, 1).value();
    auto done = rt_.block_on(execution.commit_patch(pages_[2], Stage::Ocr, patch_on(base, 2)));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().full_message(),
              "pipeline ocr failed: committer returned an older scene revision");
  }
  // Stopped before the committer is called: rebased and checked, but not committed. A patch
  // that does not apply fails the rebase even so.
  {
    FixedCommitter never(base);
    request::Request r = request();
    StopToken stop = r.stop;
    auto execution = Execution::create(runner, base, std::move(r), never, 1).value();
    stop.stop();
    auto done = rt_.block_on(execution.commit_patch(pages_[1], Stage::Ocr, patch_on(base)));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, CommitOutcome::Stopped);
    EXPECT_EQ(never.calls, 0);
  }
  {
    // The run's latest snapshot no longer holds the page the output was made for.
    scene::Edit edit = base.edit();
    ASSERT_TRUE(edit.remove_entity(pages_[1]).has_value());
    scene::Patch removal = std::move(edit).finish().value();
    const scene::Snapshot removed = base.preview(&removal).value();
    FixedCommitter never(base);
    request::Request r = request();
    r.stop.stop();
    auto execution = Execution::create(runner, removed, std::move(r), never, 1).value();
    auto done = rt_.block_on(execution.commit_patch(pages_[1], Stage::Ocr, patch_on(base)));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().stage(), Stage::Ocr);
    EXPECT_EQ(done.error().error().message(),
              "failed to rebase stage output onto the latest scene");
    EXPECT_EQ(never.calls, 0);
  }
}

}  // namespace
}  // namespace tovana::pipeline
