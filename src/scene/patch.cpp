/*
 * Builds patches, computes their ids and re-targets them onto other States. create and rebase_on
 * both encode the identity with write_identity and hash it with PatchId::for_bytes, and rehash
 * uses the same encoding, so all three paths give the same id for the same fields. The States,
 * lists and label are held in shared_ptrs to const, so copies, with_label and rebased patches
 * share them instead of duplicating them. rebase_on checks every observation, applies the
 * operations to a copy of the target, and builds a new patch over the target's revision;
 * validate_on runs that rebase and keeps only its status.
 */
#include "scene/patch.hpp"

#include "base/panic.hpp"
#include "scene/snapshot.hpp"

namespace tovana::scene {

namespace {

// The identity exists only while it is written: the fields are borrowed from the patch.
void write_identity(base::Writer& w, const storage::DocumentId& document,
                    storage::Revision base_revision, std::span<const Observation> observations,
                    std::span<const Operation> operations, const storage::NewBlobs& blobs,
                    const std::string* label) {
  // This field order is the identity; reordering or adding a field changes every patch id.
  w.revision(1);
  document.write(w);
  base_revision.write(w);
  w.varint(observations.size());
  for (const Observation& observation : observations)
    observation.write(w);
  w.varint(operations.size());
  for (const Operation& operation : operations)
    operation.write(w);
  w.varint(blobs.size());
  // Only blob ids are encoded, not their bytes.
  for (const auto& [id, bytes] : blobs)
    id.write(w);
  // The presence flag distinguishes an absent label from an empty one.
  w.presence(label != nullptr);
  if (label != nullptr) w.string(*label);
}

}  // namespace

Patch::Patch(std::shared_ptr<const State> base, std::shared_ptr<const State> state,
             std::shared_ptr<const std::vector<Observation>> observations,
             std::shared_ptr<const std::vector<Operation>> operations,
             std::shared_ptr<const storage::NewBlobs> blobs, storage::DocumentId document,
             storage::Revision base_revision, std::shared_ptr<const std::string> label,
             storage::PatchId id)
    : base_(std::move(base)),
      state_(std::move(state)),
      observations_(std::move(observations)),
      operations_(std::move(operations)),
      blobs_(std::move(blobs)),
      document_(document),
      base_revision_(base_revision),
      label_(std::move(label)),
      id_(id) {}

Result<Patch> Patch::create(std::shared_ptr<const State> base, State state,
                            std::vector<Observation> observations,
                            std::vector<Operation> operations, storage::NewBlobs blobs,
                            std::optional<std::string> label) {
  // The base is required; the document and the base revision are both read from it.
  TOVANA_ASSERT(base != nullptr);
  const storage::DocumentId document = base->project().document();
  const storage::Revision base_revision = base->revision();
  std::shared_ptr<const std::string> shared_label;
  if (label) shared_label = std::make_shared<const std::string>(*std::move(label));

  base::Writer w;
  // The identity is written while the lists are still local, before they are moved into shared
  // storage below.
  write_identity(w, document, base_revision, observations, operations, blobs, shared_label.get());
  const storage::PatchId id = storage::PatchId::for_bytes(w.bytes());

  return Patch(std::move(base), std::make_shared<const State>(std::move(state)),
               std::make_shared<const std::vector<Observation>>(std::move(observations)),
               std::make_shared<const std::vector<Operation>>(std::move(operations)),
               std::make_shared<const storage::NewBlobs>(std::move(blobs)), document, base_revision,
               std::move(shared_label), id);
}

Result<Patch> Patch::create(const Snapshot& base, State state,
                            std::vector<Observation> observations,
                            std::vector<Operation> operations, storage::NewBlobs blobs,
                            std::optional<std::string> label) {
  return create(base.shared_state(), std::move(state), std::move(observations),
                std::move(operations), std::move(blobs), std::move(label));
}

bool Patch::is_based_on(const Snapshot& snapshot) const {
  // This compares pointers to State objects, not State contents.
  return is_based_on(snapshot.shared_state().get());
}

std::optional<std::string_view> Patch::label() const {
  if (label_ == nullptr) return std::nullopt;
  return std::string_view(*label_);
}

std::vector<std::uint8_t> Patch::identity_bytes() const {
  base::Writer w;
  write_identity(w, document_, base_revision_, *observations_, *operations_, *blobs_, label_.get());
  return w.take();
}

void Patch::rehash() {
  // This uses base_revision_, which after a rebase is the target's revision, so the recomputed id
  // matches the one rebase_on produced.
  id_ = storage::PatchId::for_bytes(identity_bytes());
}

Patch Patch::with_label(std::string label) const {
  // The copy shares every State and list with this patch; only the label and the id change.
  Patch out = *this;
  out.label_ = std::make_shared<const std::string>(std::move(label));
  out.rehash();
  return out;
}

Result<Patch> Patch::rebase_on(const std::shared_ptr<const State>& target) const {
  TOVANA_ASSERT(target != nullptr);
  // Checked before the shortcut, so a State of another document fails even when nothing would be
  // re-applied.
  if (target->project().document() != document_) {
    return make_unexpected(Error::invalid("patch belongs to another project"));
  }
  // A pointer comparison: a State that is equal but a distinct object takes the full
  // check-and-apply path.
  if (target == base_) return *this;

  // All observations are checked before any operation runs, and the first failure is returned.
  for (const Observation& observation : *observations_)
    TRY(observation.check(*target));
  State rebased = TRY(apply_operations(*target, *operations_));

  base::Writer w;
  // The target's revision goes into the identity, so rebasing onto a State with another revision
  // gives another id even when everything else is equal.
  write_identity(w, document_, target->revision(), *observations_, *operations_, *blobs_,
                 label_.get());
  const storage::PatchId id = storage::PatchId::for_bytes(w.bytes());
  // The lists are immutable and shared, so the new patch takes further shares of them.
  return Patch(target, std::make_shared<const State>(std::move(rebased)), observations_,
               operations_, blobs_, document_, target->revision(), label_, id);
}

Result<Patch> Patch::rebase_on(const Snapshot& target) const {
  return rebase_on(target.shared_state());
}

Status Patch::validate_on(const std::shared_ptr<const State>& target) const {
  // A full rebase runs, including applying every operation to a copy of the target; only its
  // status is kept.
  TRY(rebase_on(target));
  return {};
}

Status Patch::validate_on(const Snapshot& target) const {
  return validate_on(target.shared_state());
}

}  // namespace tovana::scene
