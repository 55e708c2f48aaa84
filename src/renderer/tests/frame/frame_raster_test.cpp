/*
 * Tests converting a Frame into a raster frame, using the layer and node helpers from the frame
 * fixture. Two layers over one image node must end up sharing a single decoded pixel buffer. A
 * frame with only text compiles, and so does its crop. An encoded image whose decoded size differs
 * from the recorded size fails the conversion.
 */
#include "renderer/tests/frame_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

using namespace testing;

TEST(RasterFrame, ImagesSharedByLayersAreDecodedOnce) {
  // Both layers use the same picture node, so its bytes should be decoded only once.
  auto picture = image_node(20, 10, 200);
  auto a = scene::EntityId::create();
  auto b = scene::EntityId::create();
  auto frame =
      make_frame({make_layer(a, picture, RasterLayerData{}, {0, 0, 20, 10}, box(0, 0, 20, 10)),
                  make_layer(b, picture, RasterLayerData{}, {0, 0, 20, 10}, box(0, 0, 20, 10))});
  auto compiled = frame.raster_frame();
  ASSERT_TRUE(compiled) << compiled.error().full_text();
  ASSERT_EQ(compiled->layers().size(), 2u);
  const auto& first = compiled->layers()[0].data().raster;
  const auto& second = compiled->layers()[1].data().raster;
  ASSERT_TRUE(first && second && first->pixels && second->pixels);
  EXPECT_TRUE(first->pixels->shares_with(*second->pixels));
  // 20 * 10 pixels at four bytes each is 800 bytes, and the first byte carries the 200 given to
  // image_node.
  ASSERT_EQ(first->pixels->size(), 20u * 10 * 4);
  EXPECT_EQ(first->pixels->data()[0], 200);
}

TEST(RasterFrame, TextOnlyFramesCompileWithoutDecoding) {
  auto t = scene::EntityId::create();
  auto frame = make_frame({make_layer(t, text_node(t, {1, 2}), text_data({}, {0, 0, 40, 20}),
                                      {30.5f, 10, 40, 20}, box(30, 10, 40, 20))});
  auto compiled = frame.raster_frame();
  ASSERT_TRUE(compiled) << compiled.error().full_text();
  EXPECT_EQ(compiled->width(), 200u);
  EXPECT_EQ(compiled->layers().size(), 1u);

  // The crop's width follows from x 30.5 to 70.5 covering pixel columns 30 through 70, which is 41
  // columns. Its height follows from y 10 to 30 covering 20 rows.
  auto crop = frame.cropped(t);
  ASSERT_TRUE(crop && *crop);
  auto cropped = (*crop)->raster_frame();
  ASSERT_TRUE(cropped) << cropped.error().full_text();
  EXPECT_EQ(cropped->width(), 41u);
  EXPECT_EQ(cropped->height(), 20u);
}

TEST(RasterFrame, AnUndecodableImageFailsTheConversion) {
  auto node = image_node(4, 4);
  RasterImage broken = *node->raster();
  broken.width = 5;  // the bytes hold a 4x4 image
  // The content id is recomputed for the claimed 5x4 size, so the only disagreement is between the
  // recorded size and the decoded bytes.
  broken.content_id =
      rasterizer::ResourceId::for_encoded_raster(5, 4, "image/png", broken.bytes.span());
  auto bad = RetainedNode::image(*node->descriptor.image(), broken);
  auto id = scene::EntityId::create();
  auto frame = make_frame({make_layer(id, bad, RasterLayerData{}, {0, 0, 5, 4}, box(0, 0, 5, 4))});
  auto compiled = frame.raster_frame();
  ASSERT_FALSE(compiled);
  // The error names the blob, the decoded size and the expected size.
  EXPECT_EQ(compiled.error().text(), "invalid renderer input: blob " + broken.blob.to_string() +
                                         " decoded as 4x4, expected (5, 4)");
}

}  // namespace
}  // namespace tovana::renderer
