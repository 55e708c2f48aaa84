#pragma once
// How a job's pipeline run stores its output: each stage's patch is rebased onto the project's
// newest revision under the project lock (so it sees every edit the user committed meanwhile),
// committed, recorded for undo and counted on the job; the canvas is refreshed after the lock is
// released.
//
//   PipelineCommitter committer(app, revisions, job);
//   auto report = co_await pipeline.execute(snapshot, std::move(request), committer);
//
// With a revision list the commits are collected in it, and the job's task records them as one
// undo step at the end; without one each commit that changed the project is its own step. Output
// that the user's edits made redundant is answered as committed with nothing stored; output whose
// target an edit removed or changed is superseded, and the run tries that stage once more.
//
// Lock order: the project lock, and inside it the revision list's mutex and then the job table's,
// each briefly and never both at once. The canvas and its channel come after the project lock.

#include "app/interface/error.hpp"
#include "app/interface/job.hpp"
#include "app/interface/registry.hpp"
#include "pipeline/run/report.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tovana::app {

inline constexpr std::string_view kSupersededByEdit =
    "pipeline output was superseded by a document edit";

// The revisions a job collects for its one undo step.
class RevisionList {
 public:
  void push(storage::Revision revision) {
    std::lock_guard lock(mutex_);
    revisions_.push_back(revision);
  }
  // Everything collected so far; the list is left empty.
  std::vector<storage::Revision> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(revisions_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<storage::Revision> revisions_;
};

class PipelineCommitter final : public pipeline::Committer {
 public:
  PipelineCommitter(std::shared_ptr<AppHandle> app, std::shared_ptr<RevisionList> revisions,
                    JobId job)
      : app_(std::move(app)), revisions_(std::move(revisions)), job_(job) {}

  runtime::Task<tl::expected<pipeline::CommitAnswer, pipeline::ErrorChain>> commit(
      scene::Patch patch) override;
  // The same, with the application's error.
  runtime::Task<tl::expected<pipeline::CommitAnswer, Error>> commit_output(scene::Patch patch);

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<RevisionList> revisions_;
  JobId job_;
};

// The application's error as the pipeline's, message for message.
pipeline::ErrorChain error_chain(const Error& error);

}  // namespace tovana::app
