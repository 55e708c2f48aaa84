/*
 * Tests the node-building stage with hand-built descriptors, one function at a time. It covers
 * collecting font requests from text nodes, turning image descriptors into retained nodes through
 * a map of decoded images, checking image geometry while making drafts, and assembling a compiled
 * page plan plus built nodes into a frame. Failures are checked by their full error text, so these
 * strings are part of what each test pins down.
 */
#include "renderer/frame/node_building.hpp"

#include "renderer/tests/test_images.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovana::renderer {
namespace {

// Gives each descriptor a fresh entity and one fallback family, so a descriptor without a family
// of its own is requested under that fallback.
TextNodeDescriptor text_with(std::optional<std::string> family, std::optional<std::uint16_t> weight,
                             std::optional<FontStyle> style) {
  TextNodeDescriptor d(scene::EntityId::create());
  d.font_family = std::move(family);
  d.weight = weight;
  d.style = style;
  d.fallback_fonts = {"Playpen Sans"};
  return d;
}

// Six nodes give three requests. Nodes 0, 2 and 3 differ only in case and in an explicit normal
// style against none, so they merge into the first spelling with no style. Node 4 differs in
// weight, node 5 has no family, and the image node adds nothing.
TEST(FontRequestsTest, OnePerFamilyCaseWeightAndStyleSpeltAsFirstAsked) {
  const storage::BlobId blob = storage::BlobId::for_bytes(std::vector<std::uint8_t>{1});
  std::vector<std::pair<std::size_t, NodeDescriptor>> nodes;
  nodes.emplace_back(0, NodeDescriptor(text_with("Comic Neue", 700, std::nullopt)));
  nodes.emplace_back(
      1, NodeDescriptor(ImageNodeDescriptor("image/png", blob, std::nullopt, std::nullopt)));
  nodes.emplace_back(2, NodeDescriptor(text_with("COMIC NEUE", 700, std::nullopt)));
  nodes.emplace_back(3, NodeDescriptor(text_with("comic neue", 700, FontStyle::kNormal)));
  nodes.emplace_back(4, NodeDescriptor(text_with("Comic Neue", 400, std::nullopt)));
  nodes.emplace_back(5, NodeDescriptor(text_with(std::nullopt, std::nullopt, FontStyle::kItalic)));
  const std::vector<FontRequest> requests = font_requests(nodes);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].family, "Comic Neue");
  EXPECT_EQ(requests[0].weight, 700);
  EXPECT_FALSE(requests[0].style.has_value());
  EXPECT_EQ(requests[1].weight, 400);
  EXPECT_EQ(requests[2].family, "Playpen Sans");  // no family of its own: the first fallback
  EXPECT_EQ(requests[2].style, FontStyle::kItalic);
}

// The decoded image wraps the same buffer the blob id was made from, so a node that shares rather
// than copies shows the identical data pointer.
TEST(BuildNodeTest, ImageNodesShareTheLoadedBytesAndCheckTheirSize) {
  std::vector<std::uint8_t> png = testing::solid_png(10, 15, 0, 0, 0);
  const storage::BlobId blob = storage::BlobId::for_bytes(png);
  const rasterizer::SharedBytes bytes = rasterizer::SharedBytes::adopt(std::move(png));
  ImageMap images;
  // Image nodes look their blob up in this map by id.
  images.emplace(blob, std::make_shared<const images::DecodedImage>(bytes, 10, 15));
  auto fonts = Fonts::with_set(FontSet::builtin(), std::nullopt);

  const auto build = [&](ImageNodeDescriptor d, const ImageMap& map) {
    return build_node(NodeDescriptor(std::move(d)), *fonts, map);
  };
  auto node = build(
      ImageNodeDescriptor("image/png", blob, rasterizer::RasterSize{10, 15}, std::nullopt), images);
  ASSERT_TRUE(node.has_value()) << node.error().text();
  ASSERT_NE((*node)->raster(), nullptr);
  EXPECT_EQ((*node)->raster()->bytes.data(), bytes.data());  // shared, not copied
  EXPECT_EQ((*node)->local_bounds, (rasterizer::Rect{0, 0, 10, 15}));

  const std::string id = blob.to_string();
  // An empty map means the blob was never loaded, which is an error rather than an empty node.
  auto missing = build(ImageNodeDescriptor("image/png", blob, std::nullopt, std::nullopt), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "invalid renderer input: image blob " + id + " was not loaded");
  // A declared 12x18 disagrees with the decoded 10x15, and the message gives both sizes.
  auto wrong = build(
      ImageNodeDescriptor("image/png", blob, rasterizer::RasterSize{12, 18}, std::nullopt), images);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "invalid renderer input: blob " + id + " decoded as 10x15, expected (12, 18)");
  // The fourth descriptor argument is checked against the decoded size too, under its own
  // base-image message.
  auto base = build(
      ImageNodeDescriptor("image/png", blob, std::nullopt, rasterizer::RasterSize{20, 30}), images);
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().text(),
            "invalid renderer input: base image blob " + id + " is 10x15, expected (20, 30)");
}

// An image draft needs points that span a nonzero area. Each rejected set yields the same error
// naming the entity.
TEST(ImageDraftTest, GeometryWithoutAreaFails) {
  const storage::BlobId blob = storage::BlobId::for_bytes(std::vector<std::uint8_t>{2});
  const scene::EntityId entity = scene::EntityId::create();
  const auto draft = [&](std::vector<scene::Point> points) {
    scene::Geometry g;
    g.origin = scene::Origin::user();
    g.points = std::move(points);
    ImageDraftInput input(entity, std::move(g),
                          ImageNodeDescriptor("image/png", blob, std::nullopt, std::nullopt),
                          RasterLayerData{std::nullopt, ImageKind::kPlaced});
    // Only the geometry varies between calls; every other draft argument stays fixed.
    return image_draft(std::move(input), true,
                       std::make_shared<const std::vector<scene::EntityId>>(), 1, DependencySet());
  };
  const std::string error =
      "invalid renderer input: invalid image geometry for entity " + entity.to_string();
  EXPECT_EQ(draft({}).error().text(), error);
  EXPECT_EQ(draft({{0, 0}, {10, 0}, {20, 0}}).error().text(), error);  // a line
  EXPECT_EQ(draft({{0, 0}, {NAN, 5}, {3, 3}}).error().text(), error);
  EXPECT_EQ(draft({{0, 0}, {1e-46, 1e-46}, {0, 1e-46}}).error().text(), error);  // zero as f32
  // Points (5,6), (15,6) and (15,26) give an unrotated box with width 15-5=10 and height 26-6=20.
  // Its only dependency is the blob.
  auto fine = draft({{5, 6}, {15, 6}, {15, 26}});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->bounds, (rasterizer::Rect{5, 6, 10, 20}));
  EXPECT_EQ(fine->angle, 0);
  EXPECT_EQ(*fine->dependencies, std::vector<RenderDependency>{dependency::Blob{blob}});
}

// Places a 40x20 text at (10,20) turned 90 degrees. It also places a 10x20 image stretched over a
// 20x40 rectangle at (50,50), with opacity 0.5 and not visible.
TEST(AssembleFrameTest, ARotatedTextKeepsItsCentreAndImagesScaleOntoTheirBounds) {
  std::vector<std::uint8_t> png = testing::solid_png(10, 20, 0, 0, 0);
  const storage::BlobId blob = storage::BlobId::for_bytes(png);
  const rasterizer::SharedBytes bytes = rasterizer::SharedBytes::adopt(std::move(png));
  const scene::EntityId page = scene::EntityId::create(), text = scene::EntityId::create(),
                        image = scene::EntityId::create();
  CompiledPage plan("en", 3, page, 100, 100);
  auto path = std::make_shared<const std::vector<scene::EntityId>>();
  TextNodeDescriptor d(text);
  d.box_width = 40;
  d.box_height = 20;
  plan.layers.emplace_back(
      scene::Geometry::rectangle(10, 20, 40, 20), NodeDescriptor(d),
      DraftMetadata(TextDraftMetadata{"Hi", std::nullopt, 90, scene::WritingMode::Horizontal, 1}),
      1.0f, true, path, DependencySet().freeze(), text, rasterizer::Rect{10, 20, 40, 20}, 90.0f);
  const ImageNodeDescriptor picture("image/png", blob, std::nullopt, std::nullopt);
  plan.layers.emplace_back(scene::Geometry::rectangle(50, 50, 20, 40), NodeDescriptor(picture),
                           DraftMetadata(RasterLayerData{std::nullopt, ImageKind::kPlaced}), 0.5f,
                           false, path, DependencySet().freeze(), image,
                           rasterizer::Rect{50, 50, 20, 40}, 0.0f);
  plan.dependencies = DependencySet().freeze();

  // The text parts are filled in by hand so no typesetting runs; only their bounds matter to
  // placement.
  TextNodeParts parts;
  parts.metadata.first_rect = {0, 0, 40, 20};
  parts.metadata.second_rect = {0, 0, 40, 20};
  parts.scene = std::make_shared<const rasterizer::PreparedScene>();
  parts.resources = std::make_shared<const std::vector<rasterizer::PreparedResource>>();
  parts.local_bounds = {0, 0, 40, 20};
  std::vector<SharedNode> nodes{
      RetainedNode::text(d, std::move(parts)),
      RetainedNode::image(picture, RasterImage{"image/png", bytes, blob,
                                               rasterizer::ResourceId::for_encoded_raster(
                                                   10, 20, "image/png", bytes.span()),
                                               10, 20})};
  // The statistics passed in come back unchanged in the frame's data.
  auto frame = assemble_frame(plan, nodes, FrameStatistics{2, 0, 2});
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  ASSERT_EQ(frame->layers().size(), 2u);
  // The placement must map the node's local centre (20,10) onto the layer's centre: 10+40/2=30 and
  // 20+20/2=30.
  const rasterizer::Affine& m = frame->layers()[0]->placement;
  const double cx = 20, cy = 10;  // the node's centre
  EXPECT_NEAR(m[0] * cx + m[2] * cy + m[4], 30, 1e-9);
  EXPECT_NEAR(m[1] * cx + m[3] * cy + m[5], 30, 1e-9);
  EXPECT_NEAR(frame->layers()[0]->bounds.width, 20, 1e-4);  // turned a quarter
  EXPECT_NEAR(frame->layers()[0]->bounds.height, 40, 1e-4);
  EXPECT_EQ(frame->layers()[0]->text()->text, "Hi");

  const LayerData& placed = frame->layers()[1].data();
  // Scaling 10x20 onto 20x40 is a factor of 2 on both axes, then a shift to the bounds' corner at
  // (50,50).
  EXPECT_EQ(placed.placement, (rasterizer::Affine{2, 0, 0, 2, 50, 50}));
  EXPECT_EQ(placed.bounds, (rasterizer::Rect{50, 50, 20, 40}));
  EXPECT_FALSE(placed.visible);
  // A layer can also be found by its entity id.
  EXPECT_EQ(frame->layer(image)->data().id, image);
  EXPECT_EQ(frame->data().statistics, (FrameStatistics{2, 0, 2}));
  // The revision comes from the compiled page, which was built with revision 3.
  EXPECT_EQ(frame->data().revision, 3u);
}

}  // namespace
}  // namespace tovana::renderer
