// Edits committed through the scene session of a real project folder: what finishes must commit,
// what commits must open again, new blobs reach their files, and patches of edits on one revision
// rebase over each other's commits, or conflict, as their observations say.

#include "scene/tests/edit/edit_fixture.hpp"

#include "runtime/runtime.hpp"
#include "scene/session.hpp"
#include "storage/tests/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace tovana::scene::edit_session_test {
namespace {

using namespace testing;

AssetRole role(std::string_view text) {
  return AssetRole::create(text).value();
}

// Takes the edit, so that its snapshot, which holds the project open, goes with it.
Result<Patch> finish(Edit edit) {
  return std::move(edit).finish();
}

AssetInput png(std::vector<std::uint8_t> bytes) {
  return AssetInput::create(std::move(bytes), "image/png", AssetMetadata{4, 2, {}});
}

class EditSessionTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "project"; }

  void create() {
    auto made = rt_.block_on(Session::create(folder()));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    session_.emplace(*std::move(made));
  }
  // Closes the project (every snapshot of it must be gone too) and opens it again.
  void reopen() {
    session_.reset();
    auto opened = rt_.block_on(Session::open(folder()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    session_.emplace(*std::move(opened));
  }
  Snapshot now() const { return session_->snapshot(); }

  Result<Commit> commit(Patch patch) { return rt_.block_on(session_->commit(std::move(patch))); }
  // Finishes and commits; a failure fails the test.
  void commit(Edit edit) {
    auto patch = finish(std::move(edit));
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    auto done = commit(*std::move(patch));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // The patch rebased onto the current snapshot and committed.
  Result<Commit> rebase_and_commit(const Patch& patch) {
    auto rebased = patch.rebase_on(now());
    if (!rebased) return make_unexpected(rebased.error());
    return commit(*std::move(rebased));
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<Session> session_;
};

TEST_F(EditSessionTest, CommittedEditsOpenAgainWithTheirBlobs) {
  create();
  Edit edit = now().edit();
  const TextScene ids = build_text_scene(edit);
  const std::vector<std::uint8_t> image{0x89, 'P', 'N', 'G', 1, 2, 3};
  ASSERT_TRUE(edit.set_asset(ids.page, role("source"), png(image)));
  ASSERT_TRUE(edit.set_asset(ids.layer, role("text-mask"), png({9})));
  ASSERT_TRUE(edit.set_asset(ids.layer, role("text-mask"), png({8})));  // replaces {9}
  ASSERT_TRUE(edit.set_asset(ids.content, role("scratch"), png({7})));
  ASSERT_TRUE(edit.remove_asset(ids.content, role("scratch")));
  EXPECT_FALSE(edit.set_asset(ids.region, role("mask"), AssetInput::create({6}, "x", {})));
  commit(std::move(edit));

  const storage::BlobId blob = storage::BlobId::for_bytes(image);
  const std::string hex = blob.to_string();
  ASSERT_EQ(hex.size(), 64u);
  const std::filesystem::path file = folder() / "blobs" / hex.substr(0, 2) / hex;
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(storage::testing::read_file(file), image);
  {
    auto bytes = rt_.block_on(now().read_blob(now().asset(ids.page, role("source")).value()->blob));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), image);
  }
  // Only what the state refers to was written.
  EXPECT_FALSE(std::filesystem::exists(
      folder() / "blobs" /
      storage::BlobId::for_bytes(std::vector<std::uint8_t>{9}).to_string().substr(0, 2) /
      storage::BlobId::for_bytes(std::vector<std::uint8_t>{9}).to_string()));

  const State before = now().state();
  reopen();
  EXPECT_EQ(before.content_difference(now().state()), std::nullopt);
  auto bytes = rt_.block_on(now().read_blob(blob));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(bytes->size(), image.size());

  // Removing the page's whole lettering, then the page, also commits and opens again.
  Edit removal = now().edit();
  ASSERT_TRUE(removal.remove_entity(ids.layer));
  ASSERT_TRUE(removal.remove_entity(ids.region));
  commit(std::move(removal));
  reopen();
  EXPECT_EQ(now().state().relation_count(), 0u);
  Edit whole = now().edit();
  ASSERT_TRUE(whole.remove_entity(ids.page));
  commit(std::move(whole));
  reopen();
  EXPECT_TRUE(now().state().page_order().empty());
}

TEST_F(EditSessionTest, WhatWouldNotOpenAgainFailsAtFinish) {
  create();
  Edit edit = now().edit();
  const TextScene ids = build_text_scene(edit);
  commit(std::move(edit));

  // A page marker below the page root: a load rule, not an entity rule.
  Edit nested = now().edit();
  ASSERT_TRUE(put(nested, ids.content, page_value()));
  EXPECT_EQ(error_of(finish(std::move(nested))),
            "invalid project: nested entity carries a page marker");

  // The region of a fits-to relation that is no region any more.
  Edit unmarked = now().edit();
  ASSERT_TRUE(unmarked.replace_component(owner(ids.region), component_key<Region>(), std::nullopt));
  EXPECT_EQ(error_of(finish(std::move(unmarked))),
            "invalid project: relation dev.tovana.relation.fits-to has incompatible endpoints");

  // A layout taken away while its fits-to relation is still there.
  Edit no_layout = now().edit();
  ASSERT_TRUE(
      no_layout.replace_component(owner(ids.layer), component_key<TextLayout>(), std::nullopt));
  EXPECT_EQ(error_of(finish(std::move(no_layout))),
            fmt::format("invalid project: entity {} has a translation but is not a text layer",
                        ids.layer.to_string()));

  // A component of a relation that does not decode.
  Edit relation_component = now().edit();
  ASSERT_TRUE(relation_component.replace_component(ComponentOwner::for_relation(ids.presents),
                                                   component_key<Visibility>(),
                                                   ComponentRecord::create(1, {0xFF}).value()));
  EXPECT_EQ(error_of(finish(std::move(relation_component))),
            "Encountered invalid integer encoding.");
  reopen();
  EXPECT_TRUE(now().state().validate().has_value());
}

TEST_F(EditSessionTest, PipelinePatchesRebaseOverUserCommitsOnOtherPages) {
  create();
  Edit setup = now().edit();
  const EntityId page_a = setup.add_page(page_value("a"), Position::Last{}).value();
  const EntityId page_b = setup.add_page(page_value("b"), Position::Last{}).value();
  commit(std::move(setup));

  auto stage_on = [&](const Snapshot& base) {
    Edit stage = base.edit_as(kDetection);
    EXPECT_TRUE(stage.observe_subtree(page_a));
    const EntityId region = stage.add_entity(page_a, Position::Last{}).value();
    EXPECT_TRUE(put(stage, region,
                    Region{Origin::generated(kDetection),
                           semantics::region_kind(semantics::kBubbleRegion), std::nullopt}));
    EXPECT_TRUE(
        put(stage, region,
            Geometry{Origin::generated(kDetection), Geometry::rectangle(0, 0, 5, 5).points}));
    return finish(std::move(stage)).value();
  };
  const Patch detected = stage_on(now());

  Edit user = now().edit();
  ASSERT_TRUE(user.set_page(page_b, page_value("renamed")));
  commit(std::move(user));
  EXPECT_EQ(error_of(rebase_and_commit(detected)), "<success>");
  EXPECT_EQ(now().state().child_ids(page_a).value().size(), 1u);

  // The same work against a user commit on the observed page conflicts.
  const Patch again = stage_on(now());
  Edit on_a = now().edit();
  ASSERT_TRUE(on_a.set_page(page_a, page_value("renamed too")));
  commit(std::move(on_a));
  EXPECT_EQ(error_of(rebase_and_commit(again)),
            fmt::format("patch conflict: observed page {} changed", page_a.to_string()));

  reopen();
  EXPECT_EQ(now().page(page_b).value().page().value().label, "renamed");
}

TEST_F(EditSessionTest, ConcurrentSingleRelationsDoNotBothCommit) {
  create();
  Edit setup = now().edit();
  const TextScene ids = build_text_scene(setup);
  ASSERT_TRUE(setup.remove_relation(ids.presents));
  commit(std::move(setup));

  Edit first = now().edit();
  ASSERT_TRUE(first.add_relation(semantics::kPresents.kind(), ids.layer, ids.content));
  Edit second = now().edit();
  const EntityId other = second.add_entity(ids.page, Position::Last{}).value();
  ASSERT_TRUE(put(second, other, TextContent{}));
  ASSERT_TRUE(second.add_relation(semantics::kPresents.kind(), ids.layer, other));
  const Patch late = finish(std::move(second)).value();
  commit(std::move(first));

  EXPECT_EQ(error_of(rebase_and_commit(late)),
            fmt::format("invalid project: entity {} has multiple dev.tovana.relation.presents "
                        "relations",
                        ids.layer.to_string()));
  reopen();
  EXPECT_EQ(now().state().outgoing_relations(ids.layer).size(), 2u) << "presents and fits-to";
}

}  // namespace
}  // namespace tovana::scene::edit_session_test
