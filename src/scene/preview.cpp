// A snapshot with an uncommitted patch applied, for showing a change before it is committed.

#include "scene/patch.hpp"
#include "scene/snapshot.hpp"

namespace tovana::scene {

Result<Snapshot> Snapshot::preview(const Patch* patch) const {
  if (patch == nullptr) return *this;

  const Patch rebased = TRY(patch->rebase_on(*this));
  // The preview shows this revision with the change on top; it is not the next revision.
  State shown = rebased.state();
  shown.set_revision(revision());

  const std::vector<storage::BlobId> referenced = shown.referenced_blobs();
  storage::BlobIdSet ids(referenced.begin(), referenced.end());
  // The new blobs are readable through the preview before they are stored.
  auto blobs = persisted_.blobs.derive(std::move(ids), rebased.blobs());
  if (!blobs) return make_unexpected(Error(std::move(blobs).error()));

  // Assembled without Snapshot::create's check: the persisted part keeps this snapshot's scene
  // bytes, document and revision, and the preview is never saved.
  storage::State persisted(persisted_.scene, *std::move(blobs), persisted_.document,
                           persisted_.revision);
  return Snapshot(std::make_shared<const State>(std::move(shown)), std::move(persisted));
}

}  // namespace tovana::scene
