// The masked page image: mask regions painted white, a refused page kept only where the user
// outlined text by hand, and the page untouched (the same object) when there is nothing to paint.

#include "pipeline/run/blocked.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "pipeline/tests/scenes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tovana::pipeline::mask {
namespace {

using scene::EntityId;
using testing::eid;
using Rgba8 = resize::Image<std::uint8_t, 4>;

class MaskedImage : public testing::SceneFixture {
 protected:
  MaskedImage() { scene_.page(page_); }

  // A 50 x 60 grey page of value 7.
  static Image grey_page() {
    resize::Grey8 grey(50, 60);
    std::fill(grey.samples().begin(), grey.samples().end(), 7);
    return std::make_shared<const resize::AnyImage>(std::move(grey));
  }
  Rgba8 painted() {
    const Image out = masked(snap(), page_, grey_page()).value();
    const auto* rgba = std::get_if<Rgba8>(out.get());
    EXPECT_NE(rgba, nullptr);
    return rgba ? *rgba : Rgba8();
  }
  static bool white(const Rgba8& image, std::uint32_t x, std::uint32_t y) {
    for (unsigned c = 0; c < 4; ++c)
      if (image.at(x, y, c) != 255) return false;
    return true;
  }
  // The painted pixels as one rectangle, or none.
  static std::optional<std::array<std::uint32_t, 4>> painted_box(const Rgba8& image) {
    std::optional<std::array<std::uint32_t, 4>> box;
    for (std::uint32_t y = 0; y < image.height(); ++y)
      for (std::uint32_t x = 0; x < image.width(); ++x) {
        if (!white(image, x, y)) continue;
        if (!box) box = {x, y, x, y};
        (*box)[0] = std::min((*box)[0], x);
        (*box)[1] = std::min((*box)[1], y);
        (*box)[2] = std::max((*box)[2], x);
        (*box)[3] = std::max((*box)[3], y);
      }
    return box;
  }
  void hand_drawn(const EntityId& id, double x0, double y0, double x1, double y1) {
    scene_.add(page_, id,
               testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                          testing::box(x0, y0, x1, y1)));
  }

  const EntityId page_ = eid(1);
};

TEST_F(MaskedImage, NothingToPaintIsTheSameImage) {
  const Image page = grey_page();
  EXPECT_EQ(masked(snap(), page_, page).value(), page);
  // A mask without points does not count.
  scene_.add(page_, eid(2),
             testing::region_components(scene::RegionKind::kMask, scene::Origin::user(), {}));
  EXPECT_EQ(masked(snap(), page_, page).value(), page);
}

TEST_F(MaskedImage, MaskBoxesArePaintedToWholePixelsAndClipped) {
  add_mask(page_, eid(2), 10.2, 20.7, 30.1, 40.0);
  Rgba8 image = painted();
  EXPECT_EQ(painted_box(image), (std::array<std::uint32_t, 4>{10, 20, 30, 39}));
  EXPECT_EQ(image.at(9, 20, 0), 7);
  EXPECT_EQ(image.at(9, 20, 3), 255);  // opaque, as the grey page was

  add_mask(page_, eid(3), 45, -5, 80, 3);   // past the right and top edges
  add_mask(page_, eid(4), 70, 70, 90, 90);  // wholly outside
  image = painted();
  EXPECT_TRUE(white(image, 49, 0));
  EXPECT_TRUE(white(image, 45, 2));
  EXPECT_FALSE(white(image, 44, 2));
  EXPECT_FALSE(white(image, 45, 3));
}

TEST_F(MaskedImage, ARefusedPageKeepsOnlyHandDrawnText) {
  set(page_, blocked::ContentBlocked{"violence", true});
  Rgba8 image = painted();
  EXPECT_EQ(painted_box(image), (std::array<std::uint32_t, 4>{0, 0, 49, 59}));

  // Text that detection found does not count as drawn by hand.
  const scene::Generation detection{
      scene::ProducerId::create("dev.tovana.pipeline.detection").value(), "tovana", std::nullopt};
  scene_.add(
      page_, eid(2),
      testing::region_components(scene::RegionKind::kText, scene::Origin::generated(detection),
                                 testing::box(0, 0, 20, 20)));
  hand_drawn(eid(3), 10, 10, 20, 15);
  add_mask(page_, eid(4), 18, 0, 30, 30);
  image = painted();
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) {
      const bool kept = x >= 10 && x < 18 && y >= 10 && y < 15;
      EXPECT_EQ(!white(image, x, y), kept) << x << "," << y;
    }
}

}  // namespace
}  // namespace tovana::pipeline::mask
