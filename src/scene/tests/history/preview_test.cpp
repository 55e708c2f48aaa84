// Patches against snapshots: rebasing onto a snapshot, and previews that show an uncommitted
// patch, new blobs included, at the snapshot's own revision.

#include "history_fixtures.hpp"

#include "runtime/runtime.hpp"
#include "scene/tests/snapshot/fixture.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

class PreviewTest : public SnapshotFixture {
 protected:
  Snapshot at_revision(std::uint64_t revision) {
    State state = history_scene();
    state.set_revision(storage::Revision(revision));
    return snapshot(std::move(state));
  }

  // Gives Y an image asset held only in the patch.
  Patch with_image(const Snapshot& base, std::vector<Observation> observations = {}) {
    Assets assets;
    assets.assets.emplace(AssetRole::create(AssetRole::kSource).value(),
                          Asset{Origin::user(), image_id_, "image/png", {}});
    std::vector<Operation> ops = {set_entity(base.state(), Y, Assets::kKey, rec(assets))};
    State result = apply_operations(base.state(), ops).value();
    return Patch::create(base, std::move(result), std::move(observations), std::move(ops),
                         {{image_id_, storage::Bytes(image_)}})
        .value();
  }

  Result<storage::Bytes> read(const Snapshot& s, const storage::BlobId& id) {
    return rt_.block_on(s.read_blob(id));
  }

  const std::vector<std::uint8_t> image_{0x89, 'P', 'N', 'G', 7, 7, 7};
  const storage::BlobId image_id_ = storage::BlobId::for_bytes(image_);
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
};

TEST_F(PreviewTest, WithoutAPatchItIsTheSnapshot) {
  const Snapshot s = at_revision(4);
  auto preview = s.preview(nullptr);
  ASSERT_TRUE(preview.has_value()) << text_of(preview);
  EXPECT_EQ(preview->shared_state(), s.shared_state());
  EXPECT_EQ(preview->revision(), storage::Revision(4));
}

TEST_F(PreviewTest, ShowsThePatchAtTheSnapshotsRevisionAndReadsItsNewBlob) {
  const Snapshot s = at_revision(4);
  const Patch patch = with_image(s);
  ASSERT_TRUE(patch.is_based_on(s));

  auto preview = s.preview(&patch);
  ASSERT_TRUE(preview.has_value()) << text_of(preview);
  EXPECT_EQ(preview->revision(), storage::Revision(4));
  EXPECT_EQ(preview->persisted().revision, storage::Revision(4));
  EXPECT_EQ(preview->document_id(), s.document_id());
  auto asset = preview->asset(Y, AssetRole::create(AssetRole::kSource).value());
  ASSERT_TRUE(asset.has_value()) << text_of(asset);
  ASSERT_TRUE(asset->has_value());
  EXPECT_EQ((*asset)->blob, image_id_);

  auto bytes = read(*preview, image_id_);
  ASSERT_TRUE(bytes.has_value()) << text_of(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), image_);
  // Nothing was written, and the snapshot itself does not see the change.
  EXPECT_FALSE(std::filesystem::exists(store_->path(image_id_)));
  EXPECT_EQ(text_of(read(s, image_id_)), "blob " + image_id_.to_string() + " was not found");
  EXPECT_EQ(s.state().component(Y, Assets::kKey).value(), nullptr);

  // The preview's State is an object of its own: a patch built on it is not based on `s`.
  EXPECT_NE(preview->shared_state(), s.shared_state());
  EXPECT_FALSE(with_image(*preview).is_based_on(s));
}

TEST_F(PreviewTest, RebasesThePatchOntoTheSnapshot) {
  const Snapshot older = at_revision(4);
  const Patch patch =
      with_image(older, {Observation::Page{P, older.state().page(P).value()->version()}});

  // A newer revision whose change does not touch what the patch read.
  State moved = older.state();
  ASSERT_TRUE(moved.move_page(EMPTY, 0).has_value());
  moved.set_revision(storage::Revision(5));
  const Snapshot newer = snapshot(moved);
  auto rebased = patch.rebase_on(newer);
  ASSERT_TRUE(rebased.has_value()) << text_of(rebased);
  EXPECT_TRUE(rebased->is_based_on(newer));
  EXPECT_EQ(rebased->base_revision(), storage::Revision(5));
  EXPECT_EQ(text_of(patch.validate_on(newer)), kOk);
  auto preview = newer.preview(&patch);
  ASSERT_TRUE(preview.has_value()) << text_of(preview);
  EXPECT_EQ(preview->revision(), storage::Revision(5));
  EXPECT_EQ(preview->state().page_order().front(), EMPTY);
  EXPECT_TRUE(read(*preview, image_id_).has_value());

  // A change inside the page the patch read.
  State changed = older.state();
  ASSERT_TRUE(changed.remove_leaf(Z).has_value());
  changed.set_revision(storage::Revision(5));
  const Snapshot conflicting = snapshot(changed);
  const std::string stale = "patch conflict: observed page " + P.to_string() + " changed";
  EXPECT_EQ(text_of(patch.rebase_on(conflicting)), stale);
  EXPECT_EQ(text_of(patch.validate_on(conflicting)), stale);
  EXPECT_EQ(text_of(conflicting.preview(&patch)), stale);

  // Another document, before any read is looked at.
  State elsewhere = State::empty(ProjectId(storage::DocumentId::create()));
  elsewhere.set_revision(storage::Revision(4));
  const Snapshot other = snapshot(std::move(elsewhere));
  const std::string foreign = "invalid project: patch belongs to another project";
  EXPECT_EQ(text_of(patch.rebase_on(other)), foreign);
  EXPECT_EQ(text_of(other.preview(&patch)), foreign);
}

}  // namespace
}  // namespace tovana::scene
