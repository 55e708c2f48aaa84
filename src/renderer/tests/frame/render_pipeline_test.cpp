/*
 * Drives the whole render pipeline against a scene built through the page fixture. The pipeline
 * compiles a page into layer drafts, renders the drafts into frames on a small runtime, and
 * updates a frame from a change between two revisions. The fixture gives the page a source image,
 * snapshots the scene with its pending blobs at a chosen revision, and runs render and update to
 * completion with block_on. The tests pin the traversal order, inherited visibility and opacity,
 * diagnostics and exact dependency lists. They also pin node reuse across renders, failure and
 * cancellation, read through the frame statistics and the renderer's memory report.
 */
#include "renderer/frame/render_pipeline.hpp"

#include "renderer/frame/update.hpp"
#include "renderer/tests/page_fixture.hpp"
#include "renderer/tests/same_frame.hpp"
#include "renderer/tests/test_images.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

namespace D = testing::dep;

runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 1;
  return o;
}

class PipelineTest : public testing::PageFixture {
 protected:
  // Gives the page a source image of its own size.
  void page_image(std::uint32_t width, std::uint32_t height) {
    // The bytes go into pending_, which take_with_blobs hands to every snapshot so the renderer
    // can load the blob.
    std::vector<std::uint8_t> png = testing::solid_png(width, height, 255, 255, 255);
    const storage::BlobId id = storage::BlobId::for_bytes(png);
    pending_.emplace(id, storage::Bytes(std::move(png)));
    scene::Assets assets;
    // Registers the blob under the source role with the same width and height. Without this asset
    // the page renders with a missing-asset diagnostic.
    assets.assets.emplace(scene::AssetRole::create("source").value(),
                          scene::Asset{scene::Origin::user(), id, "image/png",
                                       scene::AssetMetadata{width, height, {}}});
    ASSERT_TRUE(scene_.state
                    .set_entity_component(page_, scene::testing::key(scene::Assets::kKey),
                                          scene::testing::rec(assets))
                    .has_value());
    // Kept so tests can name the page's blob among expected dependencies.
    page_blob_ = id;
  }

  // Works on a copy so the fixture's scene stays editable afterwards. The copy is stamped with the
  // requested revision and every pending blob is offered as available.
  scene::Snapshot take_with_blobs(std::uint64_t revision = 1) {
    scene::State copy = scene_.state;
    copy.set_revision(storage::Revision(revision));
    storage::BlobIdSet ids;
    for (const auto& [id, bytes] : pending_)
      ids.insert(id);
    return snapshot(std::move(copy), ids, pending_);
  }

  // Compiles without rendering, exposing the drafts, their dependencies and diagnostics.
  expected<CompiledPage, Error> compiled(const scene::Snapshot& snapshot,
                                         std::string_view language = "en") {
    return compile(renderer_, snapshot, page_, scene::testing::lang(language));
  }
  // Runs the asynchronous render to completion on the fixture's runtime.
  expected<Frame, Error> rendered(const scene::Snapshot& snapshot) {
    return rt_.block_on(render(renderer_, snapshot, page_, scene::testing::lang("en")));
  }

  runtime::Runtime rt_{small()};
  Renderer renderer_ = Renderer::with_typesetting(
      TypesettingConfig{}, Fonts::with_set(FontSet::builtin(), std::nullopt));
  storage::PendingBlobs pending_;
  storage::BlobId page_blob_ = scene::testing::blob(0);
};

// ---- Traversal ----

TEST_F(PipelineTest, GroupsCarryVisibilityAndOpacityAndOtherEditionsAreSkipped) {
  page_image(800, 1200);
  const auto visibility = [](bool visible, float opacity) {
    return scene::testing::rec(scene::Visibility{scene::Origin::user(), visible, opacity});
  };
  // The outer group is half opaque. Opacity multiplies down the group chain, and a layer is hidden
  // once any ancestor is hidden.
  const scene::EntityId outer = add(page_, {{scene::Group::kKey, scene::testing::group()},
                                            {scene::Visibility::kKey, visibility(true, 0.5f)}});
  // This text sits under its own text group rather than the outer group, so only its own 0.5
  // applies.
  const scene::EntityId half = text("Half", {{scene::Geometry::kKey, rect(0, 0, 60, 60)},
                                             {scene::Visibility::kKey, visibility(true, 0.5f)}})
                                   .layer;
  // Move the text group under the half-opaque group would break the scene's rules; a hidden
  // group of paint layers shows the rule instead.
  const scene::EntityId hidden = add(outer, {{scene::Group::kKey, scene::testing::group()},
                                             {scene::Visibility::kKey, visibility(false, 1)}});
  // The paint layer carries its own source asset and sits under both groups: 0.5 x 1 x 0.5 = 0.25,
  // and it is hidden by its parent.
  const scene::EntityId paint =
      add(hidden, {{scene::RasterLayer::kKey, scene::testing::raster()},
                   {scene::Visibility::kKey, visibility(true, 0.5f)},
                   {scene::Assets::kKey, [&] {
                      scene::Assets a;
                      a.assets.emplace(scene::AssetRole::create("source").value(),
                                       scene::Asset{scene::Origin::user(), page_blob_, "image/png",
                                                    scene::AssetMetadata{80, 120, {}}});
                      return scene::testing::rec(a);
                    }()}});
  // A raster layer with no assets is not drawn, and it yields the test's only diagnostic.
  const scene::EntityId unsourced =
      add(page_, {{scene::RasterLayer::kKey, scene::testing::raster()}});
  // The French edition, however deep, contributes nothing to the English page.
  text("Bonjour", {{scene::Geometry::kKey, rect(0, 0, 60, 60)}}, std::nullopt, "fr");
  balloon(0, 0, 10, 10);  // regions are not drawn

  const scene::Snapshot snapshot = take_with_blobs();
  auto page = compiled(snapshot);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  std::vector<scene::EntityId> order;
  for (const LayerDraft& d : page->layers)
    order.push_back(d.entity);
  // The page image first, then pre-order: the outer group's paint layer, then the English text.
  ASSERT_EQ(order, (std::vector<scene::EntityId>{page_, paint, half}));
  // Drafts for layers that are not visible are still compiled, with the inherited flag set.
  const LayerDraft& painted = page->layers[1];
  EXPECT_FALSE(painted.visible);
  EXPECT_FLOAT_EQ(painted.opacity, 0.25f);
  EXPECT_EQ(*painted.group_path, (std::vector<scene::EntityId>{outer, hidden}));
  // A raster-layer entity compiles to a paint image, unlike a placed image.
  EXPECT_EQ(std::get<RasterLayerData>(painted.metadata).image_kind, ImageKind::kPaint);
  EXPECT_TRUE(page->layers[2].visible);
  EXPECT_FLOAT_EQ(page->layers[2].opacity, 0.5f);
  EXPECT_EQ(*page->layers[2].group_path, (std::vector<scene::EntityId>{group()}));

  // Only the unsourced layer is reported; the region and the other edition add no diagnostics.
  ASSERT_EQ(page->diagnostics.size(), 1u);
  EXPECT_EQ(page->diagnostics[0].entity, unsourced);
  EXPECT_EQ(page->diagnostics[0].data,
            RenderDiagnostic::Data(RenderDiagnostic::MissingAsset{"source"}));
}

// Without page_image the page has no source asset. The render still succeeds, with no layers and
// one diagnostic on the page itself.
TEST_F(PipelineTest, APageWithoutSourceImageRendersWithADiagnostic) {
  const scene::Snapshot snapshot = take_with_blobs();
  auto frame = rendered(snapshot);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_TRUE(frame->layers().empty());
  ASSERT_EQ(frame->data().diagnostics->size(), 1u);
  EXPECT_EQ(frame->data().diagnostics->at(0).entity, page_);
  EXPECT_EQ(frame->data().diagnostics->at(0).data,
            RenderDiagnostic::Data(RenderDiagnostic::MissingAsset{"source"}));
}

// A 32768x8193 surface exceeds the renderer's limits, so compiling fails with the size spelt as
// width x height.
TEST_F(PipelineTest, PageSizeIsCheckedBeforeAnythingElse) {
  page_width_ = 32768;
  page_height_ = 8193;
  scene::ComponentList page;
  page.put(scene::testing::key(scene::Page::kKey),
           scene::testing::rec(scene::Page{"2", page_width_, page_height_}));
  page.put(scene::testing::key(scene::EntityOrigin::kKey), scene::testing::origin());
  const scene::EntityId big = testing::eid(2);
  // Inserted as a second page so the fixture's own page stays as it was.
  ASSERT_TRUE(scene_.state.insert_page(big, 1, std::move(page)).has_value());
  const scene::Snapshot snapshot = take_with_blobs();
  auto plan = compile(renderer_, snapshot, big, scene::testing::lang("en"));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(),
            "invalid renderer input: page surface 32768x8193 exceeds renderer limits");
}

// Pins the exact dependency lists, each layer's own and the page's union, compared in spelt form.
TEST_F(PipelineTest, GoldenDependenciesOfASmallPage) {
  page_image(800, 1200);
  const scene::EntityId area = balloon(10, 10, 60, 40);
  const auto [layer, line] = text("Hi");
  const scene::RelationId flows = relate(scene::RelationKind::kFlowsIn, layer, area);
  const scene::RelationId presents = testing::rid(1);
  const scene::EntityId g = group();
  const scene::Snapshot snapshot = take_with_blobs();
  auto page = compiled(snapshot);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  ASSERT_EQ(page->layers.size(), 2u);

  const std::string vis = "dev.tovana.visibility", from = "dev.tovana.relation.";
  // A text layer depends on its line and on the area it flows into. It also depends on the
  // components read for layout, on the relations it follows or checks from each entity, and on the
  // fallback family.
  const std::vector<RenderDependency> text_layer{
      D::entity(layer),
      D::entity(line),
      D::entity(area),
      D::children(g),
      D::children(layer),
      D::component(layer, "dev.tovana.geometry"),
      D::component(layer, "dev.tovana.layer.text"),
      D::component(layer, "dev.tovana.text.translation"),
      D::component(layer, "dev.tovana.text.typography"),
      D::component(layer, vis),
      D::component(area, "dev.tovana.analysis.region"),
      D::component(area, "dev.tovana.geometry"),
      D::relation(presents),
      D::relation(flows),
      D::relations_from(layer, from + "fits-to"),
      D::relations_from(layer, from + "flows-in"),
      D::relations_from(layer, from + "presents"),
      D::relations_from(line, from + "recognized-from"),
      D::relations_to(area, from + "flows-in"),
      D::family("Playpen Sans"),
  };
  // The layer's own list comes out sorted, so the expected list is sorted to match.
  std::vector<RenderDependency> sorted = text_layer;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(D::spelt(*page->layers[1].dependencies), D::spelt(sorted));

  const std::vector<RenderDependency> image{
      D::entity(page_), D::component(page_, "dev.tovana.assets"),
      D::component(page_, "dev.tovana.page"), D::blob(page_blob_)};
  // This list is compared as written, so the page image layer must hold exactly these four in this
  // order.
  EXPECT_EQ(D::spelt(*page->layers[0].dependencies), D::spelt(image));

  // The page's list holds every layer's, every visited parent's children and every child's own.
  std::vector<RenderDependency> all = sorted;
  all.insert(all.end(), image.begin(), image.end());
  // Each visited child adds its entity, its children and its visibility, whether or not it becomes
  // a layer.
  for (const scene::EntityId& child : {area, line, g}) {
    all.push_back(D::entity(child));
    all.push_back(D::children(child));
    all.push_back(D::component(child, vis));
  }
  all.push_back(D::component(line, "dev.tovana.geometry"));  // a plain entity might be an image
  all.push_back(D::component(line, "dev.tovana.assets"));
  all.push_back(D::children(page_));
  all.push_back(D::component(area, "dev.tovana.analysis.region"));
  all.push_back(D::component(g, "dev.tovana.group"));
  // The union is sorted and deduplicated because entries already in the layer lists, such as the
  // area's region component, appear once in the page list.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(D::spelt(*page->dependencies), D::spelt(all));
}

// ---- Finishing ----

TEST_F(PipelineTest, RenderingTwiceBuildsNothingTheSecondTime) {
  page_image(800, 1200);
  const scene::EntityId area = balloon(50, 50, 300, 150);
  const scene::EntityId layer = text("Hello there").layer;
  relate(scene::RelationKind::kFlowsIn, layer, area);
  const scene::Snapshot snapshot = take_with_blobs();

  // The cold render builds both nodes: the last statistics field, the built count, is 2.
  auto first = rendered(snapshot);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->data().statistics, (FrameStatistics{2, 0, 2}));
  ASSERT_EQ(first->layers().size(), 2u);
  EXPECT_NE(first->layers()[1]->text(), nullptr);

  // The second render of the same snapshot builds none; the middle field moves to 2 and the very
  // same node pointers come back.
  auto second = rendered(snapshot);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->data().statistics, (FrameStatistics{2, 2, 0}));
  EXPECT_EQ(second->layers()[0]->node, first->layers()[0]->node);
  EXPECT_EQ(second->layers()[1]->node, first->layers()[1]->node);
}

using testing::expect_same_frame;

// A frame produced by update must match a frame rendered from scratch at the same snapshot.
TEST_F(PipelineTest, ReusedNodesGiveTheFrameACleanRenderGives) {
  page_image(800, 1200);
  const scene::EntityId one = balloon(50, 50, 300, 150);
  const scene::EntityId two = balloon(400, 50, 300, 150);
  const TextLayer first_text = text("Hello there");
  const scene::EntityId second_layer = text("Over here").layer;
  relate(scene::RelationKind::kFlowsIn, first_text.layer, one);
  relate(scene::RelationKind::kFlowsIn, second_layer, two);
  const scene::Snapshot before = take_with_blobs(1);

  auto cold = rendered(before);
  ASSERT_TRUE(cold.has_value()) << cold.error().text();
  auto warm = rendered(before);
  ASSERT_TRUE(warm.has_value()) << warm.error().text();
  EXPECT_EQ(warm->data().statistics.built, 0u);
  expect_same_frame(*cold, *warm);

  // An edit of one text: the update reuses the other nodes, a clean render builds them all.
  ASSERT_TRUE(scene_.state
                  .set_entity_component(first_text.layer,
                                        scene::testing::key(scene::Translation::kKey),
                                        translation("Hello again, somebody"))
                  .has_value());
  const scene::Snapshot after = take_with_blobs(2);
  // The change runs from revision 1 to 2, matching the cold frame and the new snapshot, and lists
  // only the edited translation.
  scene::Change change{storage::Revision(1), storage::Revision(2)};
  change.components.push_back({scene::testing::key(scene::Translation::kKey),
                               scene::ComponentOwner::for_entity(first_text.layer),
                               scene::ComponentChangeKind::Updated});
  auto updated = rt_.block_on(update(renderer_, *cold, after, change));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->data().statistics.built, 1u);
  // Emptying the retained nodes makes the clean render build all three: the page image and both
  // texts.
  renderer_.discard_retained_nodes();
  auto clean = rendered(after);
  ASSERT_TRUE(clean.has_value()) << clean.error().text();
  EXPECT_EQ(clean->data().statistics.built, 3u);
  expect_same_frame(*clean, *updated);
}

// One node failing fails the whole render, and nothing built in that pass is retained, so the node
// count stays zero.
TEST_F(PipelineTest, AFailingNodeFailsTheRenderAndCachesNothingOfItsPass) {
  page_image(800, 1200);
  // A balloon twice the margins wide leaves nothing to set the text in.
  const scene::EntityId cramped = text("Hi").layer;
  relate(scene::RelationKind::kFlowsIn, cramped, balloon(10, 10, 24, 24));
  // This second text would build fine on its own, yet it is not cached either.
  text("Fine", {{scene::Geometry::kKey, rect(100, 100, 200, 100)}});
  const scene::Snapshot snapshot = take_with_blobs();
  auto frame = rendered(snapshot);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(),
            "invalid renderer input: no layout area for entity " + cramped.to_string());
  EXPECT_EQ(renderer_.memory().nodes, 0u);
}

TEST_F(PipelineTest, UpdateChecksTheChainReturnsItselfRelabelsOrRendersAgain) {
  page_image(800, 1200);
  const scene::EntityId area = balloon(50, 50, 300, 150);
  const scene::EntityId layer = text("Hello").layer;
  relate(scene::RelationKind::kFlowsIn, layer, area);
  const scene::EntityId other_page = testing::eid(2);
  scene_.page(other_page);
  const scene::EntityId elsewhere = add(other_page, {});
  const scene::Snapshot at5 = take_with_blobs(5);
  auto frame = rendered(at5);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();

  // The change must start at the frame's revision and end at the snapshot's. Here frame 5 against
  // a change from 4 leaves a gap, so update refuses.
  scene::Change broken(storage::Revision(4), storage::Revision(6));
  const scene::Snapshot at6 = take_with_blobs(6);
  auto refused = rt_.block_on(update(renderer_, *frame, at6, broken));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "invalid renderer input: renderer update is not contiguous: frame 5, change 4 -> 6, "
            "snapshot 6");

  // A change from 5 to 5 returns the very same frame data, checked by address.
  scene::Change nothing(storage::Revision(5), storage::Revision(5));
  auto same = rt_.block_on(update(renderer_, *frame, at5, nothing));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(&same->data(), &frame->data());

  // A change that touches only an entity on another page builds nothing. The frame is relabelled
  // at revision 6 with the same layer list.
  scene::Change unrelated(storage::Revision(5), storage::Revision(6));
  unrelated.components.push_back({scene::testing::key("dev.tovana.geometry"),
                                  scene::ComponentOwner::for_entity(elsewhere),
                                  scene::ComponentChangeKind::Inserted});
  auto relabelled = rt_.block_on(update(renderer_, *frame, at6, unrelated));
  ASSERT_TRUE(relabelled.has_value()) << relabelled.error().text();
  EXPECT_EQ(relabelled->data().revision, 6u);
  EXPECT_EQ(relabelled->data().layers, frame->data().layers);
  EXPECT_EQ(relabelled->data().statistics, (FrameStatistics{0, 2, 0}));

  // Editing the translation rebuilds that text alone.
  ASSERT_TRUE(scene_.state
                  .set_entity_component(layer, scene::testing::key(scene::Translation::kKey),
                                        translation("Bye"))
                  .has_value());
  // Same revision 6 as before but with the new translation. Each update here starts from the
  // revision-5 frame.
  const scene::Snapshot edited = take_with_blobs(6);
  scene::Change edit(storage::Revision(5), storage::Revision(6));
  edit.components.push_back({scene::testing::key(scene::Translation::kKey),
                             scene::ComponentOwner::for_entity(layer),
                             scene::ComponentChangeKind::Updated});
  // Only the edited text rebuilds: the page image node is kept by pointer and the text node is
  // new.
  auto redrawn = rt_.block_on(update(renderer_, *frame, edited, edit));
  ASSERT_TRUE(redrawn.has_value()) << redrawn.error().text();
  EXPECT_EQ(redrawn->data().statistics, (FrameStatistics{1, 1, 1}));
  EXPECT_EQ(redrawn->layers()[0]->node, frame->layers()[0]->node);
  EXPECT_NE(redrawn->layers()[1]->node, frame->layers()[1]->node);
  EXPECT_EQ(redrawn->layers()[1]->text()->text, "Bye");
}

// Cancelling a render whose build job is still queued must leave the node cache empty, even after
// that job later runs.
TEST_F(PipelineTest, ARenderDroppedWhileItsNodesAreBuiltInsertsNothing) {
  for (int i = 0; i < 3; ++i)
    text("Hello " + std::to_string(i), {{scene::Geometry::kKey, rect(0, 100.0 * i, 300, 90)}});
  const scene::Snapshot snapshot = take_with_blobs();
  // The fallback family is prepared up front, outside the render that will be cancelled.
  rt_.block_on(
      renderer_.fonts()->prepare({FontRequest{"Playpen Sans", std::nullopt, std::nullopt}}));

  // Every worker is held, so the build job waits in the pool's queue.
  std::shared_ptr<runtime::ThreadPool> pool = renderer_.workers().value();
  // Every pool thread blocks on this shared future until release, so no queued job can start.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> holding{0};
  for (std::size_t i = 0; i < pool->max_threads(); ++i) {
    pool->post([released, &holding] {
      ++holding;
      released.wait();
    });
  }
  // Waits until every thread is inside a held job before the render posts its own.
  ASSERT_TRUE(runtime::testing::eventually([&] { return holding == pool->max_threads(); }));

  auto handle = rt_.spawn(render(renderer_, snapshot, page_, scene::testing::lang("en")));
  // Gives the render time to post its build job before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  handle.cancel();
  ASSERT_TRUE(runtime::testing::eventually([&] { return handle.is_finished(); }));
  // Releasing the workers lets the abandoned job run after its render is gone.
  release.set_value();
  // The abandoned job still runs; what it built is let go.
  std::atomic<int> idle{0};
  // One more job per thread, each counting when it runs, gives the queue time to drain past the
  // abandoned job.
  for (std::size_t i = 0; i < pool->max_threads(); ++i) {
    pool->post([&idle] { ++idle; });
  }
  ASSERT_TRUE(
      runtime::testing::eventually([&] { return idle == static_cast<int>(pool->max_threads()); }));
  // A further pause lets the abandoned job finish before the node count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(renderer_.memory().nodes, 0u);
}

}  // namespace
}  // namespace tovana::renderer
