/*
 * Checks that a committer's returned snapshot belongs to the run's project and is not behind it.
 */
#include "pipeline/run/report.hpp"

namespace tovana::pipeline {

tl::expected<void, ErrorChain> validate_commit(const scene::Snapshot& current,
                                               const scene::Snapshot& returned) {
  if (current.document_id() != returned.document_id()) {
    return tl::unexpected(ErrorChain("committer returned a snapshot from another project"));
  }
  // Only identity and revision order are compared; the snapshot's content is not inspected.
  if (returned.revision() < current.revision()) {
    return tl::unexpected(ErrorChain("committer returned an older scene revision"));
  }
  return {};
}

}  // namespace tovana::pipeline
