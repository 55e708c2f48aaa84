#include "desktop/desktop.hpp"

#include "fake_source.hpp"

#include <gtest/gtest.h>

namespace tovana::desktop {
namespace {

TEST(Generation, SkipsZeroWhenItWraps) {
  EXPECT_EQ(next_generation(0), 1u);
  EXPECT_EQ(next_generation(41), 42u);
  EXPECT_EQ(next_generation(std::numeric_limits<std::uint64_t>::max()), 1u);
}

using DesktopTest = testing::DesktopFixture;

TEST_F(DesktopTest, StartsWithNothingShown) {
  const CanvasView view = desktop_.canvas();
  EXPECT_EQ(view.generation, 0u);
  EXPECT_FALSE(view.frame);
  EXPECT_EQ(view.preparation, 0u);
  EXPECT_FALSE(view.uncached);
  EXPECT_EQ(desktop_.edition().text(), "en");
}

}  // namespace
}  // namespace tovana::desktop
