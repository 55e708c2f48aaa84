#pragma once
// The seam through which a run stores its output, and what a finished run reports.
//
// The application owns the project and implements the Committer: the run hands it each patch,
// already rebased onto the run's latest snapshot, and carries on from the snapshot it answers.
// The run relies on that snapshot being of the same project and not older than the one it had
// (validate_commit checks both); a committed answer means the patch is part of it, a superseded
// one that nothing was stored because the project moved on.

#include "pipeline/run/error.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/patch.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tovana::pipeline {

class CommitAnswer {
 public:
  enum class Kind { Committed, Superseded };

  // The revision that now holds the patch.
  static CommitAnswer committed(scene::Snapshot snapshot) {
    return CommitAnswer(Kind::Committed, std::move(snapshot));
  }
  // The project's newest revision, which the patch no longer applies to.
  static CommitAnswer superseded(scene::Snapshot snapshot) {
    return CommitAnswer(Kind::Superseded, std::move(snapshot));
  }

  Kind kind;
  scene::Snapshot snapshot;

 private:
  CommitAnswer(Kind kind, scene::Snapshot snapshot) : kind(kind), snapshot(std::move(snapshot)) {}
};

class Committer {
 public:
  virtual ~Committer() = default;
  // Awaited on the run's task; may take the project's locks and refresh views as it likes.
  virtual runtime::Task<tl::expected<CommitAnswer, ErrorChain>> commit(scene::Patch patch) = 0;
};

// "committer returned a snapshot from another project" or "committer returned an older scene
// revision"; an equal revision is fine, as a superseded answer may hand back what the run has.
tl::expected<void, ErrorChain> validate_commit(const scene::Snapshot& current,
                                               const scene::Snapshot& returned);

// What a run that ended without an error did.
struct Report {
  // Refused by the content check, over the allowance, failed: each page once, in the order met.
  std::vector<scene::EntityId> blocked;
  std::vector<scene::EntityId> over;
  std::vector<scene::EntityId> failed;
  std::chrono::nanoseconds elapsed{0};
  // The first failure that skipped a page.
  std::optional<std::pair<scene::EntityId, PipelineError>> first_failure;
  storage::Revision base_revision;
  storage::Revision revision;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool stopped = false;
};

}  // namespace tovana::pipeline
