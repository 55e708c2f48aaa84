/*
 * Checks transform_geometries and frame_transform against one hand-built frame at revision 9. That
 * frame holds a page-sized source raster under the page's own id, a paint raster, a text box with
 * a generated origin, a box turned 30°, and a hidden, a transparent and a boxless text layer. The
 * checks cover the order in which a request is rejected, translation, rotation and scaling about
 * the box centre, dropping of unchanged frames, and keeping the input order.
 */
#include "desktop/transforms.hpp"

#include "desktop/tests/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovana::desktop::transforms_test {
namespace {

using testing::make_frame;
using testing::raster_layer;
using testing::text_layer;

// The parsed id is dereferenced unchecked, so every string here has to parse.
scene::EntityId id(const char* text) {
  return *scene::EntityId::parse(text);
}

const scene::EntityId kPage = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60");
const scene::EntityId kText = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61");
const scene::EntityId kOther = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a62");
const scene::EntityId kHidden = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a63");
const scene::EntityId kClear = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a64");
const scene::EntityId kPaint = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a65");
const scene::EntityId kBoxless = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a66");
const scene::EntityId kUnknown = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a67");

// Equal to the text layer's box in shown_frame, with angle 0.
const Frame kTextBox(100, 200, 50, 20, 0);

// The text layer's origin is replaced by a generated one, so that a test can check the result
// keeps the stored origin. The boxless layer has a zero box and no geometry points.
renderer::Frame shown_frame() {
  auto text = text_layer(kText, {100, 200, 50, 20});
  scene::Generation stamp{*scene::ProducerId::create("dev.tovana.test"), "model", 0.5f};
  text.geometry.origin = scene::Origin::generated(stamp);
  auto hidden = text_layer(kHidden, {0, 0, 10, 10});
  hidden.visible = false;
  auto clear = text_layer(kClear, {0, 0, 10, 10});
  clear.opacity = 0;
  auto boxless = text_layer(kBoxless, {0, 0, 0, 0});
  boxless.geometry.points.clear();
  return make_frame(kPage, 9,
                    {raster_layer(kPage, renderer::ImageKind::kSource, 800, 1200),
                     raster_layer(kPaint, renderer::ImageKind::kPaint, 800, 1200), text,
                     text_layer(kOther, {300, 300, 40, 40}, 30), hidden, clear, boxless});
}

// The cases show the order of checks: first a frame must be shown, then the revision must match,
// then elements are checked one by one. For each element the frame's validity is checked before
// the layer is looked up, and a repeat is reported before the repeated element's frame is checked.
// After the lookup come selectability (visible, non-zero opacity, not raster) and then the control
// frame.
TEST(CanvasTransform, FailsWithTheFirstBrokenRuleInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const Frame good(110, 200, 50, 20, 0);
  struct Case {
    const char* name;
    bool shown;
    std::uint64_t revision;
    std::vector<TransformFrame> elements;
    std::string message;
  };
  const std::string u = kUnknown.to_string();
  const std::vector<Case> cases = {
      {"nothing shown", false, 9, {}, "there is no prepared canvas frame"},
      {"revision before any element",
       true,
       8,
       {TransformFrame(kUnknown, Frame())},
       "canvas transform expected revision 8, but the prepared frame is at 9"},
      {"repeat",
       true,
       9,
       {TransformFrame(kText, good), TransformFrame(kText, good)},
       "canvas transform repeats element " + kText.to_string()},
      {"repeat before the frame check",
       true,
       9,
       {TransformFrame(kText, good), TransformFrame(kText, Frame(0, 0, 0, 1, 0))},
       "canvas transform repeats element " + kText.to_string()},
      {"invalid first occurrence first",
       true,
       9,
       {TransformFrame(kUnknown, good), TransformFrame(kUnknown, good)},
       "canvas transform element " + u + " is not rendered"},
      {"zero width",
       true,
       9,
       {TransformFrame(kText, Frame(0, 0, 0, 1, 0))},
       "canvas transform frame must be finite and non-empty"},
      {"negative height",
       true,
       9,
       {TransformFrame(kText, Frame(0, 0, 1, -1, 0))},
       "canvas transform frame must be finite and non-empty"},
      {"infinite coordinate",
       true,
       9,
       {TransformFrame(kText, Frame(inf, 0, 1, 1, 0))},
       "canvas transform frame must be finite and non-empty"},
      {"frame before the layer",
       true,
       9,
       {TransformFrame(kUnknown, Frame(0, 0, 1, 1, inf))},
       "canvas transform frame must be finite and non-empty"},
      {"unknown",
       true,
       9,
       {TransformFrame(kUnknown, good)},
       "canvas transform element " + u + " is not rendered"},
      {"hidden",
       true,
       9,
       {TransformFrame(kHidden, good)},
       "canvas transform element " + kHidden.to_string() + " is not selectable"},
      {"transparent",
       true,
       9,
       {TransformFrame(kClear, good)},
       "canvas transform element " + kClear.to_string() + " is not selectable"},
      {"raster",
       true,
       9,
       {TransformFrame(kPaint, good)},
       "canvas transform element " + kPaint.to_string() + " is not selectable"},
      {"no box",
       true,
       9,
       {TransformFrame(kBoxless, good)},
       "canvas transform element has no control frame"},
      {"a later element fails the call",
       true,
       9,
       {TransformFrame(kText, good), TransformFrame(kPage, good)},
       "canvas transform element " + kPage.to_string() + " is not selectable"},
  };
  const renderer::Frame frame = shown_frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional stands for a canvas with nothing shown.
    auto result = transform_geometries(c.shown ? std::optional(frame) : std::nullopt,
                                       storage::Revision(c.revision), c.elements);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
  }
}

TEST(CanvasTransform, AMoveIsATranslation) {
  const float dx = 12.5f, dy = -40;
  // Shifting x by 12.5 and y by -40 moves each corner the same way: (100, 200) becomes (112.5,
  // 160) and (150, 220) becomes (162.5, 180).
  auto result = transform_geometries(
      shown_frame(), storage::Revision(9),
      {TransformFrame(kText, Frame(kTextBox.x + dx, kTextBox.y + dy, 50, 20, 0))});
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 1u);
  const TransformedGeometry& g = (*result)[0];
  EXPECT_EQ(g.element, kText);
  EXPECT_EQ(g.transform, (rasterizer::Affine{1, 0, 0, 1, dx, dy}));
  EXPECT_EQ(g.angle, 0);
  EXPECT_EQ(g.geometry.points,
            (std::vector<scene::Point>{{112.5, 160}, {162.5, 160}, {162.5, 180}, {112.5, 180}}));
  ASSERT_NE(g.geometry.origin.generation(), nullptr);  // the stored origin, not the user's
  EXPECT_EQ(g.geometry.origin.generation()->detail, "model");
}

// An element whose frame equals the rendered one produces no entry, so the result can be empty.
TEST(CanvasTransform, UnchangedFramesGiveNothing) {
  auto result =
      transform_geometries(shown_frame(), storage::Revision(9), {TransformFrame(kText, kTextBox)});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // A turned box given back as it is moves nothing either.
  auto turned = transform_geometries(shown_frame(), storage::Revision(9),
                                     {TransformFrame(kOther, Frame(300, 300, 40, 40, 30))});
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->empty());
}

TEST(CanvasTransform, RotatesAndScalesAboutTheCentre) {
  // A quarter turn of the 50 × 20 box about its centre (125, 210), y pointing down.
  auto result = transform_geometries(shown_frame(), storage::Revision(9),
                                     {TransformFrame(kText, Frame(100, 200, 50, 20, 90))});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  // The six values read as (a, b, c, d, e, f), mapping (x, y) to (a·x + c·y + e, b·x + d·y + f).
  const auto& m = (*result)[0].transform;
  EXPECT_NEAR(m[0], 0, 1e-12);
  EXPECT_NEAR(m[1], 1, 1e-12);
  EXPECT_NEAR(m[2], -1, 1e-12);
  EXPECT_NEAR(m[3], 0, 1e-12);
  // Relative to the centre, (100, 200) is (-25, -10); the quarter turn maps it to (10, -25), which
  // is (135, 185) once the centre (125, 210) is added back.
  const scene::Point corner = (*result)[0].geometry.points[0];  // (100, 200)
  EXPECT_NEAR(corner.x, 135, 1e-9);
  EXPECT_NEAR(corner.y, 185, 1e-9);
  EXPECT_EQ((*result)[0].angle, 90);

  // Twice as wide and half as high, centre kept, then turned back from the other layer's 30°.
  const auto stretch = frame_transform(Frame(0, 0, 10, 10, 0), Frame(-5, 2.5f, 20, 5, 0));
  // Both boxes have centre (5, 5); the scales are 20/10 = 2 and 5/10 = 0.5, and the offsets 5 −
  // 2·5 = −5 and 5 − 0.5·5 = 2.5 keep the centre in place.
  EXPECT_EQ(stretch, (rasterizer::Affine{2, 0, 0, 0.5, -5, 2.5}));
  const auto back = frame_transform(Frame(0, 0, 10, 10, 30), Frame(0, 0, 10, 10, 0));
  // Undoing the 30° turn about (5, 5): the linear part is the rotation by -30°.
  EXPECT_NEAR(back[0], std::cos(30 * 0.017453292519943295), 1e-12);
  EXPECT_NEAR(back[1], -std::sin(30 * 0.017453292519943295), 1e-12);
  // The centre (5, 5) maps to itself, so turning back changes no position at the centre.
  EXPECT_NEAR(back[0] * 5 + back[2] * 5 + back[4], 5, 1e-12);
  EXPECT_NEAR(back[1] * 5 + back[3] * 5 + back[5], 5, 1e-12);
}

// Results follow the order of the request, not the order of the frame's layers.
TEST(CanvasTransform, KeepsTheOrderOfTheElements) {
  auto two = transform_geometries(shown_frame(), storage::Revision(9),
                                  {TransformFrame(kOther, Frame(301, 300, 40, 40, 30)),
                                   TransformFrame(kText, Frame(0, 0, 50, 20, 0))});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].element, kOther);
  EXPECT_EQ((*two)[1].element, kText);
}

}  // namespace
}  // namespace tovana::desktop::transforms_test
