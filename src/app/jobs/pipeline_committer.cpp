/*
 * Stores one pipeline stage's output for a running job. commit adapts commit_output's application
 * error to the pipeline's error chain. Under the project lock, commit_output rebases the patch,
 * returns early for superseded or empty output, then collects or records the commit and counts it
 * on the job. After the lock it synchronizes the Desktop and publishes the canvas state.
 */
#include "app/jobs/pipeline_committer.hpp"

#include "app/interface/channel.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "base/try.hpp"
#include "desktop/canvas_state.hpp"
#include "desktop/desktop.hpp"
#include "runtime/trace.hpp"

#include <optional>
#include <utility>

namespace tovana::app {

// Rebuilt innermost first: chain [a, b, c] starts from c, wraps it in b, then a, so the first
// message ends up outermost.
pipeline::ErrorChain error_chain(const Error& error) {
  const std::vector<std::string>& chain = error.chain();
  pipeline::ErrorChain out(chain.back());
  for (std::size_t i = chain.size() - 1; i > 0; --i)
    out = std::move(out).context(chain[i - 1]);
  return out;
}

runtime::Task<tl::expected<pipeline::CommitAnswer, pipeline::ErrorChain>> PipelineCommitter::commit(
    scene::Patch patch) {
  auto answer = co_await commit_output(std::move(patch));
  if (!answer) co_return tl::unexpected(error_chain(answer.error()));
  co_return *std::move(answer);
}

runtime::Task<tl::expected<pipeline::CommitAnswer, Error>> PipelineCommitter::commit_output(
    scene::Patch patch) {
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app_, "the open project");
  std::optional<scene::Commit> commit;
  std::optional<scene::EntityId> page;
  {
    CurrentProject::Guard guard = co_await current->lock();
    Project* project = CO_TRY(guard.project());
    // Superseded and empty output return before anything is recorded or counted.
    auto rebased = co_await project->commit_rebased(std::move(patch));
    if (!rebased) co_return tl::unexpected(std::move(rebased).error());
    switch (rebased->kind) {
      case RebasedCommit::Kind::kSuperseded:
        runtime::trace::info(kSupersededByEdit, {{"error", rebased->conflict}});
        co_return pipeline::CommitAnswer::superseded(std::move(rebased->snapshot));
      case RebasedCommit::Kind::kEmpty:
        co_return pipeline::CommitAnswer::committed(std::move(rebased->snapshot));
      case RebasedCommit::Kind::kCommitted:
        break;
    }
    commit = std::move(rebased->commit);
    if (revisions_) {
      revisions_->push(commit->revision);
    } else {
      project->record_commit(*commit);
    }
    // Only commits that advanced count toward job.changes.
    if (advanced(*commit)) {
      managed<Processing>(*app_, "the processing table")->update(job_, [](Job& job) {
        ++job.changes;
      });
    }
    // The active page is read while the lock is still held, then used to synchronize the canvas
    // after the lock is released.
    page = project->active_page();
  }

  std::shared_ptr<desktop::Desktop> desktop = managed<desktop::Desktop>(*app_, "Desktop");
  scene::Snapshot snapshot = commit->snapshot;
  auto shown = co_await desktop->synchronize(snapshot, *commit, page);
  if (!shown) co_return tl::unexpected(Error(shown.error().full_text()));
  // The canvas state is published only after synchronize succeeded; on failure the commit stays
  // stored but the error is returned.
  managed<CanvasChannel>(*app_, "the canvas channel")->publish(desktop->canvas_state());
  co_return pipeline::CommitAnswer::committed(std::move(snapshot));
}

}  // namespace tovana::app
