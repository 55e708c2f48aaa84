#pragma once
// A change of a project's scene as one value: the compare-and-set operations that turn the State
// it was built on into the State it leads to, the observations of what the change read, the
// resulting State, the blobs the change introduces, an optional label, and its id.
//
// A patch is immutable and cheap to copy: the States and every list are shared. Its `base` is the
// very State object it was built on; a patch counts as based on a State only when it holds that
// same object, never merely an equal one.
//
// The id is the BLAKE3 hash of the patch's identity, encoded in the revisioned encoding:
//
//   revision 1, document (revision 1, 16 bytes), base revision (revision 1, varint),
//   observations (count, each), operations (count, each), new blob ids (count, each revision 1
//   and 32 bytes), label (0, or 1 and the length-prefixed text)
//
// The resulting State and the base object are not part of it: two patches with the same document,
// base revision, reads, operations, new blob ids and label have the same id.
//
// Rebasing re-targets a patch onto another State of the same document. It does not merge: it
// checks every observation against the target, then re-applies the operations to a copy of it.

#include "scene/error.hpp"
#include "scene/observation.hpp"
#include "scene/operation.hpp"
#include "scene/state.hpp"
#include "storage/blobs.hpp"
#include "storage/ids.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {

class Snapshot;

class Patch {
 public:
  // Takes over the resulting State and the three lists. The document and the base revision are
  // the base State's. Writing the identity into memory cannot fail, so today the result is always
  // a patch; the Codec error stays part of the contract.
  static Result<Patch> create(std::shared_ptr<const State> base, State state,
                              std::vector<Observation> observations,
                              std::vector<Operation> operations, storage::NewBlobs blobs,
                              std::optional<std::string> label = std::nullopt);

  // The same with the base snapshot's State as the base: what an edit finishes into.
  static Result<Patch> create(const Snapshot& base, State state,
                              std::vector<Observation> observations,
                              std::vector<Operation> operations, storage::NewBlobs blobs,
                              std::optional<std::string> label = std::nullopt);

  const std::shared_ptr<const State>& base() const { return base_; }
  const State& state() const { return *state_; }
  const std::shared_ptr<const State>& shared_state() const { return state_; }
  std::span<const Observation> observations() const { return *observations_; }
  std::span<const Operation> operations() const { return *operations_; }
  // In the order the edit recorded them.
  const storage::NewBlobs& blobs() const { return *blobs_; }
  const storage::DocumentId& document() const { return document_; }
  storage::Revision base_revision() const { return base_revision_; }
  std::optional<std::string_view> label() const;
  const storage::PatchId& id() const { return id_; }
  bool empty() const { return operations_->empty(); }

  // Whether `state` is the very object this patch was built on.
  bool is_based_on(const State* state) const { return base_.get() == state; }
  // Whether the snapshot holds the very State this patch was built on.
  bool is_based_on(const Snapshot& snapshot) const;

  // Recomputes the id from the patch's own fields.
  void rehash();
  // The patch with its label replaced and the id recomputed.
  Patch with_label(std::string label) const;

  // The encoded identity the id hashes.
  std::vector<std::uint8_t> identity_bytes() const;

  // A patch based on `target`:
  //   1. another document fails with Invalid "patch belongs to another project";
  //   2. the same State object this patch is based on gives a copy of it, nothing re-checked;
  //   3. otherwise every observation is checked against `target` in order, then the operations
  //      are applied to a copy of it; the first failure is returned as it is;
  //   4. the new patch keeps the observations, operations, blobs (bytes shared) and label, and
  //      gets `target` as its base and a fresh id.
  // This patch is never changed. The target may be newer or older than the base.
  Result<Patch> rebase_on(const std::shared_ptr<const State>& target) const;
  Result<Patch> rebase_on(const Snapshot& target) const;
  // The error rebase_on would give, or success; the rebased patch is dropped.
  Status validate_on(const std::shared_ptr<const State>& target) const;
  Status validate_on(const Snapshot& target) const;

 private:
  Patch(std::shared_ptr<const State> base, std::shared_ptr<const State> state,
        std::shared_ptr<const std::vector<Observation>> observations,
        std::shared_ptr<const std::vector<Operation>> operations,
        std::shared_ptr<const storage::NewBlobs> blobs, storage::DocumentId document,
        storage::Revision base_revision, std::shared_ptr<const std::string> label,
        storage::PatchId id);

  std::shared_ptr<const State> base_;
  std::shared_ptr<const State> state_;
  std::shared_ptr<const std::vector<Observation>> observations_;
  std::shared_ptr<const std::vector<Operation>> operations_;
  std::shared_ptr<const storage::NewBlobs> blobs_;
  storage::DocumentId document_;
  storage::Revision base_revision_;
  std::shared_ptr<const std::string> label_;
  storage::PatchId id_;
};

}  // namespace tovana::scene
