// Asset edits: the assets component built, replaced and taken away, the new blobs an edit
// carries, and who may replace whose asset.

#include "scene/tests/edit/edit_fixture.hpp"

#include <vector>

namespace tovana::scene::asset_edit_test {
namespace {

using namespace testing;

class AssetEditTest : public EditFixture {};

AssetRole role(std::string_view text) {
  return AssetRole::create(text).value();
}

// Every input is a PNG with metadata of 4 by 2; only the bytes vary.
AssetInput png(std::vector<std::uint8_t> bytes) {
  return AssetInput::create(std::move(bytes), "image/png", AssetMetadata{4, 2, {}});
}

// Blob ids come from the bytes, so equal bytes give equal ids.
storage::BlobId id_of(const std::vector<std::uint8_t>& bytes) {
  return storage::BlobId::for_bytes(bytes);
}

TEST_F(AssetEditTest, FirstAssetCreatesTheComponentAndEqualRolesShareABlob) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  // page_ has no Assets yet, so the first asset becomes one SetComponent for the Assets key with
  // no before value.
  ASSERT_TRUE(edit.set_asset(page_, role("source"), png({1, 2, 3})));
  ASSERT_EQ(edit.operations().size(), 1u);
  const auto* set = edit.operations()[0].get<Operation::SetComponent>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->key.text(), Assets::kKey);
  EXPECT_FALSE(set->before.has_value());

  // The same bytes under a second role: both assets end up on one blob id, and referenced_blobs
  // lists it once.
  ASSERT_TRUE(edit.set_asset(page_, role("text-free"), png({1, 2, 3})));
  const Snapshot after = finished(std::move(edit));
  const Asset source = after.asset(page_, role("source")).value().value();
  const Asset cleaned = after.asset(page_, role("text-free")).value().value();
  EXPECT_EQ(source.blob, id_of({1, 2, 3}));
  EXPECT_EQ(source.blob, cleaned.blob);
  EXPECT_TRUE(source.origin.is_user());
  EXPECT_EQ(source.media_type, "image/png");
  // One blob for the state, however often it was added.
  EXPECT_EQ(after.state().referenced_blobs(), std::vector<storage::BlobId>{source.blob});
}

TEST_F(AssetEditTest, SettingTheSameAssetAgainRecordsNothingButAddsTheBlob) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  ASSERT_TRUE(edit.set_asset(first_, role("source"), png({7})));
  // The second identical set leaves the component unchanged and records no operation, yet its
  // bytes are still appended, so blobs() holds two entries with one id.
  ASSERT_TRUE(edit.set_asset(first_, role("source"), png({7})));
  EXPECT_EQ(edit.operations().size(), 1u);
  ASSERT_EQ(edit.blobs().size(), 2u);
  EXPECT_EQ(edit.blobs()[0].first, edit.blobs()[1].first);
  // Both stay with the patch, in order: the state refers to them.
  Patch patch = std::move(edit).finish().value();
  EXPECT_EQ(patch.blobs().size(), 2u);
}

TEST_F(AssetEditTest, FinishKeepsOnlyTheNewBlobsTheStateRefersTo) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  // Of the four blobs added, {1} is replaced, {3} is removed and {4} is refused, so finish keeps
  // only {2}.
  ASSERT_TRUE(edit.set_asset(first_, role("source"), png({1})));
  ASSERT_TRUE(edit.set_asset(first_, role("source"), png({2})));  // replaces {1}
  ASSERT_TRUE(edit.set_asset(second_, role("source"), png({3})));
  ASSERT_TRUE(edit.remove_asset(second_, role("source")));  // and takes {3} away
  // Refused after its blob was added: a bad media type.
  EXPECT_EQ(error_of(edit.set_asset(second_, role("mask"),
                                    AssetInput::create({4}, "png", AssetMetadata{}))),
            "invalid project: asset metadata is invalid");
  EXPECT_EQ(edit.blobs().size(), 4u);
  Patch patch = std::move(edit).finish().value();
  ASSERT_EQ(patch.blobs().size(), 1u);
  EXPECT_EQ(patch.blobs()[0].first, id_of({2}));
}

TEST_F(AssetEditTest, RemovingAssets) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  ASSERT_TRUE(setup.set_asset(first_, role("source"), png({1})));
  ASSERT_TRUE(setup.set_asset(first_, role("text-mask"), png({2})));
  Snapshot with_assets = finished(std::move(setup));

  Edit edit = with_assets.edit();
  // first_ has no bubble-mask role and second_ has no Assets component, so both removals succeed
  // as no-ops.
  ASSERT_TRUE(edit.remove_asset(first_, role("bubble-mask")));
  ASSERT_TRUE(edit.remove_asset(second_, role("source")));
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_TRUE(edit.observations().empty()) << "nothing removed, nothing observed";

  // Removing text-mask leaves source, so the component is rewritten; removing source empties it,
  // so the second operation has no after value.
  ASSERT_TRUE(edit.remove_asset(first_, role("text-mask")));
  ASSERT_TRUE(edit.remove_asset(first_, role("source")));
  ASSERT_EQ(edit.operations().size(), 2u);
  EXPECT_TRUE(edit.operations()[0].get<Operation::SetComponent>()->after.has_value());
  EXPECT_FALSE(edit.operations()[1].get<Operation::SetComponent>()->after.has_value())
      << "the last entry takes the component along";
  EXPECT_EQ(edit.observations().size(), 1u);
  // A missing component comes back as a null pointer, not as an error.
  EXPECT_EQ(edit.state().component(first_, Assets::kKey).value(), nullptr);

  const EntityId nobody = EntityId::create();
  // Removing and setting both refuse an entity outside the hierarchy, with the same message.
  EXPECT_EQ(error_of(edit.remove_asset(nobody, role("source"))),
            fmt::format("entity {} is not part of the project hierarchy", nobody.to_string()));
  EXPECT_EQ(error_of(edit.set_asset(nobody, role("source"), png({1}))),
            fmt::format("entity {} is not part of the project hierarchy", nobody.to_string()));
}

TEST_F(AssetEditTest, PipelineEditsReplaceOnlyTheirOwnAssets) {
  Snapshot base = one_page();
  Edit user = base.edit();
  ASSERT_TRUE(user.set_asset(first_, role("source"), png({1})));
  Snapshot by_user = finished(std::move(user));
  Edit detection = by_user.edit_as(kDetection);
  // A pipeline producer may add a role on an entity whose Assets already holds a user entry.
  ASSERT_TRUE(detection.set_asset(first_, role("text-mask"), png({2})))
      << "an empty role beside the user's";
  Snapshot masked = finished(std::move(detection));
  EXPECT_EQ(masked.asset(first_, role("text-mask")).value()->origin, Origin::generated(kDetection));

  Edit ocr = masked.edit_as(kOcr);
  // kOcr may neither replace kDetection's asset nor remove the user's; both refusals leave no
  // operation and no observation.
  EXPECT_EQ(error_of(ocr.set_asset(first_, role("text-mask"), png({3}))),
            fmt::format("component authorship conflict: producer {} owns this component, not {}",
                        kDetection.producer.text(), kOcr.producer.text()));
  EXPECT_EQ(error_of(ocr.remove_asset(first_, role("source"))),
            "component authorship conflict: pipeline cannot overwrite or remove a user-owned "
            "component");
  EXPECT_TRUE(ocr.operations().empty());
  EXPECT_TRUE(ocr.observations().empty());

  Edit again = masked.edit_as(kDetection);
  // The producer that created text-mask may remove it.
  ASSERT_TRUE(again.remove_asset(first_, role("text-mask")));
  EXPECT_EQ(again.operations().size(), 1u);
}

TEST_F(AssetEditTest, ObservingAssets) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  ASSERT_TRUE(setup.set_asset(first_, role("source"), png({1})));
  Snapshot with_assets = finished(std::move(setup));
  Edit edit = with_assets.edit();
  const EntityId fresh = edit.add_entity(page_, Position::Last{}).value();
  const std::size_t before = edit.observations().size();
  // fresh was created in this edit, so observing its assets adds nothing.
  ASSERT_TRUE(edit.observe_assets(fresh));
  EXPECT_EQ(edit.observations().size(), before) << "an entity of this edit";
  ASSERT_TRUE(edit.observe_assets(first_));
  // Observing first_ records the Assets component with the fingerprint it has in the base state.
  EXPECT_TRUE(edit.observations().count(Observation::Component{
      owner(first_), component_key<Assets>(),
      with_assets.state().component(first_, Assets::kKey).value()->fingerprint()}));
}

}  // namespace
}  // namespace tovana::scene::asset_edit_test
