/*
 * Tests the Layer, Frame and descriptor types using fixture-built layers. Element frames come from
 * a layer's text rectangles when usable and otherwise from its geometry. prepare_frame turns
 * layers into a prepared frame with deduplicated resources and tiled images. Frames can be moved
 * to a new revision or cropped to one layer without changing the original. Other tests cover
 * render dependency ordering, node descriptor equality and ImageNodeDescriptor::from_asset.
 */
#include "renderer/frame/frame.hpp"

#include "renderer/tests/frame_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovana::renderer {
namespace {

using rasterizer::PreparedElementFrame;
using rasterizer::Rect;
using namespace testing;

TEST(ElementFrame, TiltedSquareGivesItsSideCentreAndAngle) {
  // A square of side 10 centred on (50, 40), its first edge rising at 30 degrees.
  const double pi = std::acos(-1.0);
  // Converts 30 degrees to radians for the trigonometry below.
  const double a = 30 * pi / 180;
  const double side = 10;
  std::vector<scene::Point> corners;
  for (auto [u, v] : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}) {
    double x = u * side, y = v * side;
    // Rotates each corner offset by the angle and moves it to the centre (50, 40).
    corners.push_back(
        {50 + x * std::cos(a) - y * std::sin(a), 40 + x * std::sin(a) + y * std::cos(a)});
  }
  auto id = scene::EntityId::create();
  // The text rectangles are empty, so the frame must come from the polygon geometry.
  auto layer = make_layer(id, text_node(id, {1, 2, 3}), text_data({}, {}), {}, polygon(corners));
  auto frame = layer.element_frame();
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->width, 10, 1e-4);
  EXPECT_NEAR(frame->height, 10, 1e-4);
  // x and y are the unrotated top-left corner: 50 - 5 = 45 and 40 - 5 = 35.
  EXPECT_NEAR(frame->x, 45, 1e-4);
  EXPECT_NEAR(frame->y, 35, 1e-4);
  EXPECT_NEAR(frame->angle_degrees, 30, 1e-4);
}

TEST(ElementFrame, PrefersTextRectanglesThenFallsBackToGeometry) {
  auto id = scene::EntityId::create();
  auto node = text_node(id, {1});
  struct Case {
    LocalTextMetadata text;
    scene::Geometry geometry;
    std::optional<PreparedElementFrame> expected;
  };
  std::vector<Case> cases = {
      {text_data({1, 2, 3, 4}, {5, 6, 7, 8}, 12), box(0, 0, 1, 1),
       PreparedElementFrame{5, 6, 7, 8, 12}},
      // A second rectangle without width gives way to the first.
      {text_data({1, 2, 3, 4}, {5, 6, 0, 8}, 12), box(0, 0, 1, 1),
       PreparedElementFrame{1, 2, 3, 4, 12}},
      // Three points: their bounding box, angle 0.
      {text_data({}, {}, 12), polygon({{10, 20}, {30, 25}, {15, 60}}),
       PreparedElementFrame{10, 20, 20, 40, 0}},
      // A degenerate quadrilateral falls back to the bounding box too.
      {text_data({}, {}), polygon({{0, 0}, {0, 0}, {5, 5}, {0, 5}}),
       PreparedElementFrame{0, 0, 5, 5, 0}},
      {text_data({}, {}), polygon({{0, 0}, {NAN, 0}, {5, 5}}), std::nullopt},
      {text_data({}, {}), polygon({{1, 1}, {1, 1}, {1, 1}}), std::nullopt},
      {text_data({}, {}), polygon({}), std::nullopt},
  };
  // The cases show the order of preference. A second rectangle with width wins over the first. A
  // zero-width second rectangle falls back to the first, keeping the angle of 12. Without
  // rectangles, the polygon's bounding box is used with angle 0, even when the text data carries
  // 12; for example, points spanning x 10 to 30 and y 20 to 60 give {10, 20, 20, 40}. Non-finite,
  // single-point and empty polygons give no frame.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto layer = make_layer(id, node, cases[i].text, {}, cases[i].geometry);
    EXPECT_EQ(layer.element_frame(), cases[i].expected) << "case " << i;
  }
}

TEST(ElementFrame, RasterLayersHaveNone) {
  auto layer = make_layer(scene::EntityId::create(), image_node(4, 4), RasterLayerData{},
                          {0, 0, 4, 4}, box(0, 0, 4, 4));
  EXPECT_FALSE(layer.element_frame());
}

// A 1500 pixel wide image is split at 1024. Adjacent tiles pad their shared edge by one pixel, so
// tile 0 pads on its right and tile 1 on its left.
TEST(PrepareFrame, SharesResourcesAndTilesImages) {
  auto picture = image_node(1500, 30);
  auto a = scene::EntityId::create();
  auto b = scene::EntityId::create();
  auto t = scene::EntityId::create();
  auto u = scene::EntityId::create();
  std::vector<Layer> layers = {
      make_layer(a, picture, RasterLayerData{}, {0, 0, 1500, 30}, box(0, 0, 1500, 30)),
      make_layer(b, picture, RasterLayerData{"copy", ImageKind::kPlaced}, {0, 0, 1500, 30},
                 box(0, 0, 1500, 30)),
      make_layer(t, text_node(t, {7, 7, 7}), text_data({}, {0, 0, 40, 20}), {0, 0, 40, 20},
                 box(0, 0, 40, 20)),
      // A text node under raster data is not drawn.
      make_layer(u, text_node(u, {9}), RasterLayerData{}, {0, 0, 40, 20}, box(0, 0, 40, 20)),
  };
  auto bundle = prepare_frame(5, a, 1500, 30, 0, 0, rasterizer::kIdentity, layers);
  ASSERT_TRUE(bundle) << bundle.error().full_text();
  // Four layers go in but three come out, because the text node under raster data is dropped.
  ASSERT_EQ(bundle->frame.layers.size(), 3u);
  ASSERT_EQ(bundle->resources.size(), 2u);  // the image once, the font once
  const auto& raster = std::get<rasterizer::PreparedRaster>(bundle->frame.layers[0].content);
  ASSERT_EQ(raster.tiles.size(), 2u);
  EXPECT_EQ(raster.tiles[1].x, 1024u);
  EXPECT_EQ(raster.tiles[1].pad_left, 1u);
  EXPECT_EQ(raster.tiles[0].pad_right, 1u);
  // The text layer is prepared as a vector layer and keeps its element frame.
  EXPECT_EQ(bundle->frame.layers[2].kind, rasterizer::PreparedLayerKind::Vector);
  EXPECT_TRUE(bundle->frame.layers[2].element_frame);
  EXPECT_TRUE(bundle->manifest()) << bundle->manifest().error().message();
}

TEST(PrepareFrame, InvalidEncodedImageIsABackendError) {
  auto node = image_node(4, 4);
  auto broken = *node->raster();
  // A zero-width surface fails in preparation, reported as a backend error wrapping the
  // rasterizer's message.
  broken.width = 0;
  auto bad = RetainedNode::image(*node->descriptor.image(), broken);
  auto id = scene::EntityId::create();
  std::vector<Layer> layers = {make_layer(id, bad, RasterLayerData{}, {}, box(0, 0, 4, 4))};
  auto bundle = prepare_frame(1, id, 4, 4, 0, 0, rasterizer::kIdentity, layers);
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().is<Error::Backend>());
  EXPECT_EQ(bundle.error().full_text(),
            "renderer backend failed: invalid rasterizer input: invalid prepared surface 0x4");
}

TEST(Frame, AtRevisionKeepsLayersAndResources) {
  auto id = scene::EntityId::create();
  auto frame = make_frame({make_layer(id, text_node(id, {4, 5}), text_data({}, {0, 0, 9, 9}),
                                      {0, 0, 9, 9}, box(0, 0, 9, 9)),
                           make_layer(scene::EntityId::create(), image_node(8, 8),
                                      RasterLayerData{}, {0, 0, 8, 8}, box(0, 0, 8, 8))});
  // The revision and statistics change, while the layers and resource bytes are shared with the
  // source frame, which stays at the fixture's revision 3.
  Frame next = frame.at_revision(9, {0, 2, 0});
  auto before = frame.prepared().manifest();
  auto after = next.prepared().manifest();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->frame.revision, 9u);
  EXPECT_EQ(before->frame.revision, 3u);
  EXPECT_EQ(after->resources, before->resources);
  EXPECT_TRUE(
      next.prepared().resources[1].bytes().shares_with(frame.prepared().resources[1].bytes()));
  EXPECT_EQ(next->revision, 9u);
  EXPECT_EQ(next->statistics, (FrameStatistics{0, 2, 0}));
  EXPECT_EQ(next->layers, frame->layers);
  EXPECT_EQ(next->language, "en");
  ASSERT_TRUE(next.layer(id));
  // The same LayerData address shows the layer is shared, not copied.
  EXPECT_EQ(&next.layer(id)->data(), &frame.layer(id)->data());
}

TEST(Frame, CroppedToALayer) {
  auto id = scene::EntityId::create();
  auto other = scene::EntityId::create();
  // A zero-size, hidden layer with opacity 0.3, placed at a fractional origin.
  LayerData data{
      box(10.5, 20.25, 0, 0), text_data({}, {0, 0, 5, 5}), 0.3f, false,
      text_node(id, {1}),     make_dependencies({}),       id,   Rect{10.5f, 20.25f, 0, 0},
      rasterizer::kIdentity};
  auto frame = make_frame(
      {Layer(std::make_shared<const LayerData>(data)),
       make_layer(other, image_node(8, 8), RasterLayerData{}, {0, 0, 8, 8}, box(0, 0, 8, 8))});
  auto crop = frame.cropped(id);
  ASSERT_TRUE(crop) << crop.error().full_text();
  ASSERT_TRUE(*crop);
  const Frame& c = **crop;
  // The origin is floored, from (10.5, 20.25) to (10, 20). The size is rounded up to cover the
  // point: ceil(10.5) - 10 = 1, and likewise 1 in height.
  EXPECT_EQ(c->x, 10);
  EXPECT_EQ(c->y, 20);
  EXPECT_EQ(c->width, 1u);
  EXPECT_EQ(c->height, 1u);
  ASSERT_EQ(c.layers().size(), 1u);
  // In the crop, the layer is drawn fully opaque and visible, whatever its stored settings.
  EXPECT_EQ(c.layers()[0]->opacity, 1);
  EXPECT_TRUE(c.layers()[0]->visible);
  // The normalization shifts by the crop origin, so the layer sits at (0, 0) in the crop.
  EXPECT_EQ(c->normalization, (rasterizer::Affine{1, 0, 0, 1, -10, -20}));
  EXPECT_EQ(c.prepared().frame.x, 10);
  EXPECT_EQ(c.prepared().frame.width, 1u);
  EXPECT_EQ(c.prepared().frame.layers.size(), 1u);
  EXPECT_TRUE(c.layer(id));
  EXPECT_FALSE(c.layer(other));
  // The original is untouched.
  EXPECT_EQ(frame.layer(id)->data().opacity, 0.3f);

  // Cropping to an entity with no layer succeeds with an empty result rather than an error.
  EXPECT_FALSE(*frame.cropped(scene::EntityId::create()));
}

TEST(Frame, CropErrors) {
  struct Case {
    Rect bounds;
    std::string message;
  };
  // The size cases exceed the renderer's limits. NaN or negative bounds are reported as not
  // finite, with the entity id appended below. An x of 3e9 is past the i32 maximum of about 2.1e9.
  std::vector<Case> cases = {
      {{0, 0, 40000, 10},
       "invalid renderer input: cropped surface 40000x10 exceeds renderer limits"},
      {{0, 0, 20000, 20000},
       "invalid renderer input: cropped surface 20000x20000 exceeds renderer limits"},
      {{NAN, 0, 1, 1}, "invalid renderer input: visual layer bounds are not finite for entity "},
      {{0, 0, -1, 1}, "invalid renderer input: visual layer bounds are not finite for entity "},
      {{3e9f, 0, 1, 1}, "invalid renderer input: visual layer crop origin exceeds i32"},
  };
  for (const auto& c : cases) {
    auto id = scene::EntityId::create();
    auto frame = make_frame({make_layer(id, text_node(id, {1}), text_data({}, {0, 0, 5, 5}),
                                        c.bounds, box(0, 0, 5, 5))});
    auto crop = frame.cropped(id);
    ASSERT_FALSE(crop);
    std::string expected = c.message;
    if (expected.ends_with("entity ")) expected += id.to_string();
    EXPECT_EQ(crop.error().text(), expected);
  }
}

TEST(Dependencies, SortedByVariantThenDataWithoutRepeats) {
  auto a = scene::EntityId::create();
  auto b = scene::EntityId::create();
  // The duplicate Entity{b} must disappear. The result is ordered by variant (Entity, Children,
  // Component, Family), and the page component dependency carries the page's key string.
  auto deps = make_dependencies({dependency::Family{"Z"}, dependency::Entity{b},
                                 component_dependency<scene::Page>(a), dependency::Entity{a},
                                 dependency::Entity{b}, dependency::Children{a}});
  std::vector<RenderDependency> expected = {
      dependency::Entity{a}, dependency::Entity{b}, dependency::Children{a},
      dependency::Component{a, "dev.tovana.page"}, dependency::Family{"Z"}};
  EXPECT_EQ(*deps, expected);
}

TEST(NodeDescriptor, EqualOnlyForTheSameKindAndFields) {
  auto e = scene::EntityId::create();
  auto blob = storage::BlobId::for_bytes(std::vector<std::uint8_t>{1});
  // The two text descriptors differ only in text. The two image descriptors differ only in their
  // recorded size.
  TextNodeDescriptor t(e);
  t.text = "hi";
  TextNodeDescriptor t2 = t;
  t2.text = "ho";
  ImageNodeDescriptor i("image/png", blob, std::nullopt, std::nullopt);
  ImageNodeDescriptor i2("image/png", blob, rasterizer::RasterSize{1, 1}, std::nullopt);
  EXPECT_EQ(NodeDescriptor(t), NodeDescriptor(t));
  EXPECT_NE(NodeDescriptor(t), NodeDescriptor(t2));
  EXPECT_EQ(NodeDescriptor(i), NodeDescriptor(i));
  EXPECT_NE(NodeDescriptor(i), NodeDescriptor(i2));
  EXPECT_NE(NodeDescriptor(t), NodeDescriptor(i));
}

TEST(ImageNodeDescriptor, FromAssetKeepsTheSizeOnlyWhenBothAreRecorded) {
  scene::Asset asset{scene::Origin::user(),
                     storage::BlobId::for_bytes(std::vector<std::uint8_t>{1}),
                     "image/jpeg",
                     {}};
  asset.metadata.width = 10;
  // A recorded width without a height yields no expected size.
  EXPECT_FALSE(ImageNodeDescriptor::from_asset(asset, std::nullopt).expected_size);
  asset.metadata.height = 20;
  // Once both are recorded, expected_size comes from the asset metadata and base_size from the
  // argument.
  auto d = ImageNodeDescriptor::from_asset(asset, rasterizer::RasterSize{5, 6});
  EXPECT_EQ(d.expected_size, (rasterizer::RasterSize{10, 20}));
  EXPECT_EQ(d.base_size, (rasterizer::RasterSize{5, 6}));
  EXPECT_EQ(d.media_type, "image/jpeg");
}

}  // namespace
}  // namespace tovana::renderer
