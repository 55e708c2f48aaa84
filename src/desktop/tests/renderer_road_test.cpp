// The Desktop made as the application makes it, over the real renderer: a plain page goes from a
// snapshot onto the canvas and back out of the page-frame cache.
#include "desktop/desktop.hpp"

#include "fake_source.hpp"

#include <gtest/gtest.h>

namespace tovana::desktop {
namespace {

class RendererRoad : public scene::testing::SnapshotFixture {
 protected:
  scene::Snapshot page_at(std::uint64_t revision) {
    scene::State state = scene::State::empty(scene::testing::project_id());
    EXPECT_TRUE(state.insert_page(page_, 0, scene::testing::page_components()));
    state.set_revision(storage::Revision(revision));
    return snapshot(std::move(state));
  }

  const scene::EntityId page_ = scene::testing::eid(1);
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
};

TEST_F(RendererRoad, APageIsRenderedInstalledAndFoundAgain) {
  const scene::Snapshot first = page_at(1);
  auto body = [&]() -> runtime::Task<> {
    auto made = Desktop::create(std::nullopt);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().full_text());
    if (!made) co_return;
    Desktop& desktop = **made;
    auto shown = co_await desktop.show_page(first, page_);
    EXPECT_TRUE(shown.has_value()) << (shown ? "" : shown.error().full_text());
    EXPECT_TRUE(shown.value_or(false));
    const CanvasView view = desktop.canvas();
    EXPECT_EQ(view.generation, 1u);
    EXPECT_TRUE(view.frame);
    if (!view.frame) co_return;
    EXPECT_EQ((*view.frame)->page, page_);
    EXPECT_EQ((*view.frame)->revision, 1u);
    EXPECT_EQ((*view.frame)->width, 800u);
    EXPECT_EQ((*view.frame)->height, 1200u);
    EXPECT_EQ((*view.frame)->language, "en");

    // A later snapshot that a commit leading from revision 1 made: the update follows it.
    const scene::Snapshot second = page_at(2);
    const scene::Commit commit(scene::Change(storage::Revision(1), storage::Revision(2)), second,
                               storage::Revision(2));
    auto synced = co_await desktop.synchronize(second, commit, page_);
    EXPECT_TRUE(synced.value_or(false));
    EXPECT_EQ((*desktop.canvas().frame)->revision, 2u);

    // Both revisions are cached; showing the first again needs no rendering.
    auto again = co_await desktop.show_page(first, page_);
    EXPECT_TRUE(again.value_or(false));
    EXPECT_EQ((*desktop.canvas().frame)->revision, 1u);
    EXPECT_EQ(desktop.canvas().generation, 3u);
    EXPECT_EQ(desktop.memory().rfind("frames=2 ", 0), 0u) << desktop.memory();

    co_await desktop.clear();
    EXPECT_FALSE(desktop.canvas().frame);
    EXPECT_EQ(desktop.memory().rfind("frames=0 frame_resources=0MB", 0), 0u) << desktop.memory();
  };
  rt_.block_on(body());
}

}  // namespace
}  // namespace tovana::desktop
