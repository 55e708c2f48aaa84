// The shortcuts of rendering again, checked on the lettered book of the rendering benchmarks
// against the long way round: a warm render against compiling and finishing afresh, and compiling
// again from the last plan against a full compile and finish of the edited page.

#include "lettered_book.hpp"
#include "rasterizer/native.hpp"
#include "renderer/frame/recent_frames.hpp"
#include "renderer/frame/recompile.hpp"
#include "renderer/frame/render_pipeline.hpp"
#include "renderer/frame/update.hpp"
#include "renderer/tests/same_frame.hpp"
#include "renderer/text/glyph_outlines.hpp"
#include "runtime/runtime.hpp"
#include "scene/semantics.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

using bench_book::Book;
using bench_book::rec;

// Makes a component key. value() assumes the text is a valid key.
scene::ComponentKey key(std::string_view text) {
  return scene::ComponentKey::create(text).value();
}

// Each test gets its own runtime and two renderers. renderer_ carries remembered frames and nodes
// from one render to the next. reference_ is used only for full compiles, so its results never
// come from a shortcut.
class IncrementalTest : public ::testing::Test {
 protected:
  // The book is built once for the suite and shared by all its tests. TearDownTestSuite deletes it
  // and clears the pointer.
  static void SetUpTestSuite() { book_ = new Book(); }
  static void TearDownTestSuite() {
    delete book_;
    book_ = nullptr;
  }

  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.compute_threads = 1;
    o.max_blocking_threads = 1;
    return o;
  }

  scene::LanguageTag en() const { return scene::LanguageTag::create("en").value(); }

  // Renders through renderer_, so repeated calls may be answered from frames it has already
  // remembered.
  Frame rendered(const scene::Snapshot& snapshot) {
    auto made = rt_.block_on(render(renderer_, snapshot, book_->page, en()));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return *std::move(made);
  }

  // The frame a compile of the whole page finishes into, with the previous frame when given, on
  // a renderer of its own that has remembered nothing.
  Frame rendered_in_full(const scene::Snapshot& snapshot, std::optional<Frame> previous,
                         std::shared_ptr<const AffectedDependencies> affected) {
    // Runs compile and finish as two separate steps on reference_, so the frame comes from a plan
    // of the whole page and not from renderer_'s remembered work.
    auto page = compile(reference_, snapshot, book_->page, en());
    EXPECT_TRUE(page.has_value()) << page.error().text();
    auto made = rt_.block_on(
        finish(reference_, snapshot, *std::move(page), std::move(previous), std::move(affected)));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return *std::move(made);
  }

  // Rasterizes the frame with a newly created native rasterizer whose lookup callback returns no
  // string for any name. It returns unpremultiplied bytes so two frames can be compared byte for
  // byte.
  std::vector<std::uint8_t> pixels(const Frame& frame) {
    auto compiled = frame.raster_frame();
    EXPECT_TRUE(compiled.has_value()) << compiled.error().text();
    auto rasterizer = rasterizer::native::Rasterizer::create(
        harfbuzz_glyph_outlines(), rasterizer::gpu::Instance(),
        [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_TRUE(rasterizer.has_value()) << rasterizer.error().message();
    auto raster = (*rasterizer)->rasterize(*compiled, 1, 0);
    EXPECT_TRUE(raster.has_value()) << raster.error().message();
    return raster->image.unpremultiplied();
  }

  // Follows the layer's kFlowsIn relation to its target. This assumes the layer has such a
  // relation.
  scene::EntityId balloon_of(const scene::Snapshot& snapshot, const scene::EntityId& layer) {
    return snapshot.relation_from(scene::semantics::kFlowsIn, layer).value()->value().target;
  }

  static Book* book_;
  runtime::Runtime rt_{options()};
  Renderer renderer_ = Renderer::with_typesetting(
      TypesettingConfig{}, Fonts::with_set(FontSet::builtin(), std::nullopt));
  Renderer reference_ = Renderer::with_typesetting(
      TypesettingConfig{}, Fonts::with_set(FontSet::builtin(), std::nullopt));
};

Book* IncrementalTest::book_ = nullptr;

// Compares a draft field by field. group_path and dependencies are pointers, so the values they
// point to are compared, not their addresses.
void expect_same_draft(const LayerDraft& a, const LayerDraft& b) {
  EXPECT_EQ(a.entity, b.entity);
  EXPECT_EQ(a.geometry, b.geometry);
  EXPECT_EQ(a.descriptor, b.descriptor);
  EXPECT_EQ(a.metadata, b.metadata);
  EXPECT_EQ(a.opacity, b.opacity);
  EXPECT_EQ(a.visible, b.visible);
  EXPECT_EQ(*a.group_path, *b.group_path);
  EXPECT_EQ(*a.dependencies, *b.dependencies);
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_EQ(a.angle, b.angle);
}

// The layer counts are asserted equal first, so the loop never indexes past the end of b.layers.
void expect_same_plan(const CompiledPage& a, const CompiledPage& b) {
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.revision, b.revision);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.diagnostics, b.diagnostics);
  EXPECT_EQ(*a.dependencies, *b.dependencies);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  for (std::size_t i = 0; i < a.layers.size(); ++i)
    expect_same_draft(a.layers[i], b.layers[i]);
}

// Everything a frame shows or hands on, its revision included.
void expect_same_frame(const Frame& a, const Frame& b) {
  EXPECT_EQ(a->revision, b->revision);
  testing::expect_same_frame(a, b);
}

// Renders one snapshot three times. The first render builds 31 nodes. The second and third are
// answered with the same frame data, at the same address, which matches a fresh full compile field
// by field and pixel by pixel.
TEST_F(IncrementalTest, AWarmRenderIsTheFrameAFreshCompileGivesAndIsHandedOutAgain) {
  const scene::Snapshot snapshot = book_->at(1);
  const Frame cold = rendered(snapshot);
  EXPECT_EQ(cold->statistics.built, 31u);
  const Frame warm = rendered(snapshot);
  const Frame again = rendered(snapshot);
  EXPECT_EQ(&warm.data(), &again.data());
  EXPECT_EQ(warm->statistics, (FrameStatistics{31, 31, 0}));
  const Frame fresh = rendered_in_full(snapshot, std::nullopt, nullptr);
  expect_same_frame(warm, fresh);
  EXPECT_EQ(pixels(warm), pixels(fresh));

  // Another state of the same content and revision is compiled, not taken for the same.
  const scene::Snapshot copy = book_->at(1);
  const Frame other = rendered(copy);
  EXPECT_NE(&other.data(), &warm.data());
  EXPECT_EQ(other->statistics, (FrameStatistics{31, 31, 0}));
  expect_same_frame(other, fresh);

  // Discarding the retained nodes forgets the frames too: the next render builds every node.
  renderer_.discard_retained_nodes();
  EXPECT_EQ(rendered(snapshot)->statistics.built, 31u);
}

// find answers only when the page, the language, the very same State object and equal settings all
// match. other_state is a copy with equal content and is still refused.
TEST(RecentFramesTest, AnswersOnlyForTheSameStateAndSettingsAndKeepsTheRecentFew) {
  auto frame_of = [](const scene::EntityId& page, std::string language) {
    auto data = std::make_shared<FrameData>(page);
    data->language = std::move(language);
    data->layers = std::make_shared<const std::vector<Layer>>();
    data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>();
    data->statistics = FrameStatistics{0, 0, 0};
    return Frame(std::move(data));
  };
  const scene::EntityId page = scene::EntityId::create();
  auto state = std::make_shared<const scene::State>(
      scene::State::empty(scene::ProjectId(storage::DocumentId::create())));
  auto other_state = std::make_shared<const scene::State>(*state);
  const TypesettingConfig settings;
  TypesettingConfig other_settings;
  other_settings.fonts.push_back("Comic Neue");

  RecentFrames recent;
  recent.remember(frame_of(page, "en"), state, settings);
  EXPECT_TRUE(recent.find(page, "en", state, settings).has_value());
  EXPECT_FALSE(recent.find(page, "fr", state, settings).has_value());
  EXPECT_FALSE(recent.find(scene::EntityId::create(), "en", state, settings).has_value());
  EXPECT_FALSE(recent.find(page, "en", other_state, settings).has_value());
  EXPECT_FALSE(recent.find(page, "en", state, other_settings).has_value());

  // A state let go is never matched, even by a new one at its address.
  {
    // short_lived is destroyed at the closing brace. The frame remembered with it must not be
    // matched later, even by another state that may sit at the same address.
    auto short_lived = std::make_shared<const scene::State>(*state);
    recent.remember(frame_of(page, "de"), short_lived, settings);
  }
  EXPECT_FALSE(recent.find(page, "de", other_state, settings).has_value());

  // The least recently used page goes first.
  RecentFrames full;
  full.remember(frame_of(page, "en"), state, settings);
  std::vector<scene::EntityId> pages;
  for (std::size_t i = 1; i < RecentFrames::kCapacity; ++i) {
    pages.push_back(scene::EntityId::create());
    full.remember(frame_of(pages.back(), "en"), state, settings);
  }
  // This find marks page as recently used, which is why page survives the eviction below while
  // pages[0] becomes the least recent and is dropped.
  EXPECT_TRUE(full.find(page, "en", state, settings).has_value());
  full.remember(frame_of(scene::EntityId::create(), "en"), state, settings);
  EXPECT_EQ(full.size(), RecentFrames::kCapacity);
  EXPECT_TRUE(full.find(page, "en", state, settings).has_value());
  EXPECT_FALSE(full.find(pages[0], "en", state, settings).has_value());
  EXPECT_TRUE(full.find(pages[1], "en", state, settings).has_value());
}

// One edit of the book: the state after it and the change that says what it touched.
struct Edit {
  std::string name;
  bool partial;  // whether the last plan answers for it
  // make edits the state in place and appends to change what it touched. The snapshot from before
  // the edit is passed so lookups such as a layer's balloon can be made before anything moves.
  std::function<void(const Book&, const scene::Snapshot&, scene::State&, scene::Change&)> make;
};

// Seven edits. Five can be answered by recompile from the last plan: a text, a typography, a
// visibility, a balloon's geometry, and a retargeted flows-in relation. Two must be refused: a
// text set to spaces only, and a layer moved within its parent.
std::vector<Edit> edits() {
  // Appends an Updated entry for the named component on the given entity.
  auto component = [](scene::Change& change, std::string_view name, const scene::EntityId& id) {
    change.components.push_back({key(name), scene::ComponentOwner::for_entity(id),
                                 scene::ComponentChangeKind::Updated});
  };
  return {
      {"one balloon's text", true,
       [=](const Book& book, const scene::Snapshot&, scene::State& state, scene::Change& change) {
         state
             .set_entity_component(book.layers[0], key(scene::Translation::kKey),
                                   rec(scene::Translation{{"Edited: " + bench_book::speech(0),
                                                           scene::Origin::user()},
                                                          std::nullopt}))
             .value();
         component(change, scene::Translation::kKey, book.layers[0]);
       }},
      {"a text's font and size", true,
       [=](const Book& book, const scene::Snapshot&, scene::State& state, scene::Change& change) {
         scene::Typography typography;
         typography.origin = scene::Origin::user();
         typography.preferred_font = "Comic Neue";
         typography.size = 18;
         typography.auto_fit = false;
         state.set_entity_component(book.layers[7], key(scene::Typography::kKey), rec(typography))
             .value();
         component(change, scene::Typography::kKey, book.layers[7]);
       }},
      {"a hidden text", true,
       [=](const Book& book, const scene::Snapshot&, scene::State& state, scene::Change& change) {
         state
             .set_entity_component(book.layers[2], key(scene::Visibility::kKey),
                                   rec(scene::Visibility{scene::Origin::user(), false, 0.5f}))
             .value();
         component(change, scene::Visibility::kKey, book.layers[2]);
       }},
      {"a balloon moved", true,
       [=](const Book& book, const scene::Snapshot& before, scene::State& state,
           scene::Change& change) {
         // The balloon is looked up in before, because this edit moves the balloon that layer 3
         // flows into, not the layer itself.
         const scene::EntityId balloon = before.relation_from(scene::semantics::kFlowsIn,
                                                              book.layers[3])
                                             .value()
                                             ->value()
                                             .target;
         state
             .set_entity_component(balloon, key(scene::Geometry::kKey),
                                   rec(scene::Geometry::rectangle(1240, 90, 280, 300)))
             .value();
         component(change, scene::Geometry::kKey, balloon);
       }},
      {"two texts in one balloon", true,
       [=](const Book& book, const scene::Snapshot& before, scene::State& state,
           scene::Change& change) {
         // Retargets layer 1's flows-in relation to layer 0's balloon, so both texts flow into one
         // balloon. The change lists the relation, not a component.
         const scene::RelationRef flows =
             *before.relation_from(scene::semantics::kFlowsIn, book.layers[1]).value();
         const scene::EntityId first = before.relation_from(scene::semantics::kFlowsIn,
                                                            book.layers[0])
                                           .value()
                                           ->value()
                                           .target;
         scene::Relation moved = flows.value();
         moved.target = first;
         state.set_relation_value(flows.id(), moved).value();
         change.relations.push_back({flows.id(), scene::RelationChangeKind::Updated});
       }},
      {"a blanked text", false,
       [=](const Book& book, const scene::Snapshot&, scene::State& state, scene::Change& change) {
         // The translation holds only spaces. This edit is marked not partial, so recompile must
         // refuse it.
         state
             .set_entity_component(
                 book.layers[4], key(scene::Translation::kKey),
                 rec(scene::Translation{{"   ", scene::Origin::user()}, std::nullopt}))
             .value();
         component(change, scene::Translation::kKey, book.layers[4]);
       }},
      {"texts reordered", false,
       [=](const Book& book, const scene::Snapshot&, scene::State& state, scene::Change& change) {
         // Moves layer 5 to position 0 within its own parent. The change records this as a
         // structure change of that parent group.
         const scene::EntityId group =
             *state.parent_and_position(book.layers[5]).value().first;
         ASSERT_TRUE(state.move_entity(book.layers[5], group, 0).has_value());
         change.structure.push_back(group);
       }},
  };
}

// For each edit, recompile from the revision-1 plan must either give a plan equal to a full
// compile of the edited snapshot or, for the edits marked not partial, give an empty optional
// rather than an error.
TEST_F(IncrementalTest, CompilingAgainFromThePlanGivesWhatAFullCompileGives) {
  const scene::Snapshot before = book_->at(1);
  const CompiledPage plan = compile(renderer_, before, book_->page, en()).value();
  for (const Edit& edit : edits()) {
    SCOPED_TRACE(edit.name);
    // Each edit starts from a fresh copy of the book's state, so edits never pile up on one
    // another.
    scene::State state = *book_->state;
    // The change runs from revision 1 to 2, matching before at revision 1 and after at revision 2.
    scene::Change change{storage::Revision(1), storage::Revision(2)};
    edit.make(*book_, before, state, change);
    const scene::Snapshot after = book_->at(state, 2);
    const AffectedDependencies affected = AffectedDependencies::create(after, change).value();

    // again is an expected holding an optional plan. An error means a failure, and an empty
    // optional means the plan cannot answer for the edit.
    auto again = recompile(plan, TypesettingConfig{}, after, affected);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    ASSERT_EQ(again->has_value(), edit.partial);
    if (!edit.partial) continue;
    const CompiledPage full = compile(renderer_, after, book_->page, en()).value();
    expect_same_plan(**again, full);

    // Other typesetting fonts leave it to a full compile.
    TypesettingConfig other;
    other.fonts = {"Comic Neue"};
    EXPECT_FALSE(recompile(plan, other, after, affected).value().has_value());
  }
}

// Compares update with a full compile finished from the same previous frame and affected
// dependencies. Frame fields, statistics and which nodes are reused per layer must agree; for the
// text edit, pixels must agree too.
TEST_F(IncrementalTest, AnUpdateAfterEachEditIsTheFrameOfAFullCompile) {
  const scene::Snapshot before = book_->at(1);
  const Frame frame = rendered(before);
  for (const Edit& edit : edits()) {
    SCOPED_TRACE(edit.name);
    scene::State state = *book_->state;
    scene::Change change{storage::Revision(1), storage::Revision(2)};
    edit.make(*book_, before, state, change);
    const scene::Snapshot after = book_->at(state, 2);
    auto affected =
        std::make_shared<const AffectedDependencies>(AffectedDependencies::create(after, change).value());

    // update is given only the change, while the reference finish is handed the affected set built
    // from that same change.
    auto updated = rt_.block_on(update(renderer_, frame, after, change));
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
    const Frame full = rendered_in_full(after, frame, affected);
    expect_same_frame(*updated, full);
    EXPECT_EQ((*updated)->statistics, full->statistics);
    // The nodes kept from the frame are the same ones; the others were built on each side.
    for (std::size_t i = 0; i < full.layers().size(); ++i) {
      const bool kept = full.layers()[i]->node == frame.layers()[i]->node;
      EXPECT_EQ(updated->layers()[i]->node == frame.layers()[i]->node, kept) << "layer " << i;
    }
    // Only the text edit is checked against fixed statistics and rasterized pixels.
    if (edit.name == "one balloon's text") {
      EXPECT_EQ((*updated)->statistics, (FrameStatistics{1, 30, 1}));
      EXPECT_EQ(pixels(*updated), pixels(full));
    }
    // The updated frame answers a render of the same snapshot.
    const Frame warm = rendered(after);
    EXPECT_EQ(warm->layers, (*updated)->layers);
    const std::uint64_t n = warm.layers().size();
    EXPECT_EQ(warm->statistics, (FrameStatistics{n, n, 0}));
  }
}

}  // namespace
}  // namespace tovana::renderer
