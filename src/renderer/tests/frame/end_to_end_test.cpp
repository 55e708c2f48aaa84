// A page image with three balloons whose translations are set through scene edits: rendered,
// rasterized, written as PNG and read back, the lettering must land inside the balloons only.
#include "rasterizer/native.hpp"
#include "renderer/frame/render_pipeline.hpp"
#include "renderer/tests/page_fixture.hpp"
#include "renderer/tests/test_images.hpp"
#include "renderer/text/glyph_outlines.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace tovana::renderer {
namespace {

// An axis-aligned rectangle in page pixels. contains is half-open, so the left and top edges are
// inside and the right and bottom edges are not. pad widens every side by the same amount. For
// example, {60, 80, 300, 200} takes x from 60 up to but not including 360.
struct Box {
  double x, y, w, h;
  bool contains(double px, double py, double pad = 0) const {
    return px >= x - pad && px < x + w + pad && py >= y - pad && py < y + h + pad;
  }
};

// Straight RGBA pixels as a PNG file, then decoded again as RGBA.
std::vector<std::uint8_t> through_png(std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::uint8_t>& rgba) {
  png_image image;
  // The simplified libpng API expects a zeroed png_image with only version set before any other
  // field is used.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Stride 0 means tightly packed rows of width * 4 bytes. The size query runs the encoder without
  // a buffer, so the vector below can be allocated large enough.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> file(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, rgba.data(), 0, nullptr));
  // Shrinks the buffer to the byte count the encoder actually wrote.
  file.resize(size);

  png_image read;
  std::memset(&read, 0, sizeof read);
  read.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&read, file.data(), file.size()));
  // The format is set after the header is read, so finish_read converts whatever the file stores
  // into 8-bit RGBA.
  read.format = PNG_FORMAT_RGBA;
  // For RGBA this is width * height * 4 bytes.
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(read));
  EXPECT_TRUE(png_image_finish_read(&read, nullptr, out.data(), 0, nullptr));
  EXPECT_EQ(read.width, width);
  EXPECT_EQ(read.height, height);
  return out;
}

class EndToEndTest : public testing::PageFixture {};

TEST_F(EndToEndTest, ThreeBalloonsEditedRenderedRasterizedAndExported) {
  constexpr std::uint32_t kWidth = 800, kHeight = 1200;
  // A plain white page, so any dark pixel found later can only come from lettering.
  std::vector<std::uint8_t> png = testing::solid_png(kWidth, kHeight, 255, 255, 255);
  // The blob id is derived from the bytes, and pending keeps those bytes under that id so the
  // snapshots below can reach the image.
  const storage::BlobId source = storage::BlobId::for_bytes(png);
  storage::PendingBlobs pending;
  pending.emplace(source, storage::Bytes(std::move(png)));
  scene::Assets assets;
  assets.assets.emplace(scene::AssetRole::create("source").value(),
                        scene::Asset{scene::Origin::user(), source, "image/png",
                                     scene::AssetMetadata{kWidth, kHeight, {}}});
  // Gives the page its source image asset with the recorded size, which the render needs to draw
  // the page layer.
  ASSERT_TRUE(scene_.state
                  .set_entity_component(page_, scene::testing::key(scene::Assets::kKey),
                                        scene::testing::rec(assets))
                  .has_value());

  // The three balloons do not overlap, so a dark pixel is counted against at most one of them.
  const Box boxes[] = {{60, 80, 300, 200}, {440, 400, 300, 220}, {100, 800, 340, 240}};
  std::vector<scene::EntityId> layers;
  for (const Box& b : boxes) {
    // Each balloon gets an area entity, a text line on the page and a layout layer in a group. The
    // layer presents the line and flows in the area.
    const scene::EntityId area = balloon(b.x, b.y, b.w, b.h);
    // Drafted without a translation; the edit below gives each its text.
    const scene::EntityId line =
        add(page_, {{scene::TextContent::kKey, scene::testing::text_content()}});
    const scene::EntityId layer = add(group(), {{scene::TextLayout::kKey, layout()}});
    relate(scene::RelationKind::kPresents, layer, line);
    relate(scene::RelationKind::kFlowsIn, layer, area);
    layers.push_back(layer);
  }
  storage::BlobIdSet ids{source};
  const scene::Snapshot base = snapshot(scene_.state, ids, pending);

  // The edit sets the translation on each layer entity, not on the line. The texts pair with the
  // balloons by index.
  scene::Edit edit = base.edit();
  const char* texts[] = {"WHAT WAS THAT?", "Nothing at all, I swear!", "Then why are you shaking?"};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    ASSERT_TRUE(edit.set(layers[i], scene::Translation{{texts[i], scene::Origin::user()},
                                                       scene::testing::lang("en")})
                    .has_value());
  }
  // finish consumes the edit. The patched state is then snapshotted with the same blob ids and
  // pending bytes as the base.
  auto patch = std::move(edit).finish();
  ASSERT_TRUE(patch.has_value()) << patch.error().message();
  const scene::Snapshot edited = snapshot(patch->state(), ids, pending);

  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  options.compute_threads = 1;
  options.max_blocking_threads = 1;
  runtime::Runtime rt(options);
  const Renderer renderer = Renderer::with_typesetting(
      TypesettingConfig{}, Fonts::with_set(FontSet::builtin(), std::nullopt));
  // Renders in "en", the same language as the translations set above.
  auto frame = rt.block_on(render(renderer, edited, page_, scene::testing::lang("en")));
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  ASSERT_EQ(frame->layers().size(), 4u);  // the page image and three texts

  auto compiled = frame->raster_frame();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
  // Glyph outlines come from HarfBuzz, with a default GPU instance and a callback that answers
  // every string with an empty optional.
  auto rasterizer = rasterizer::native::Rasterizer::create(
      harfbuzz_glyph_outlines(), rasterizer::gpu::Instance(),
      [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(rasterizer.has_value()) << rasterizer.error().message();
  auto raster = (*rasterizer)->rasterize(*compiled, 1, 0);
  ASSERT_TRUE(raster.has_value()) << raster.error().message();
  ASSERT_EQ(raster->image.width, kWidth);
  ASSERT_EQ(raster->image.height, kHeight);

  // The raster is converted to straight alpha before encoding, because through_png treats its
  // input as straight RGBA.
  const std::vector<std::uint8_t> pixels =
      through_png(kWidth, kHeight, raster->image.unpremultiplied());
  std::size_t dark_inside[3] = {0, 0, 0};
  std::size_t dark_outside = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Each pixel is four bytes. For example, y = 1 and x = 2 gives (800 + 2) * 4 = 3208.
      const std::uint8_t* p = &pixels[(std::size_t{y} * kWidth + x) * 4];
      // Only nearly black, nearly opaque pixels count as lettering. Lighter antialiased edges and
      // the white page are skipped.
      if (!(p[0] < 96 && p[1] < 96 && p[2] < 96 && p[3] > 200)) continue;
      bool inside = false;
      for (std::size_t i = 0; i < 3; ++i) {
        // No pad is given, so a pixel one step past a balloon edge counts as outside.
        if (boxes[i].contains(x, y)) {
          ++dark_inside[i];
          inside = true;
        }
      }
      if (!inside) ++dark_outside;
    }
  }
  // More than 200 dark pixels per balloon shows that each balloon got its own text, not just a
  // stray mark.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_GT(dark_inside[i], 200u) << "balloon " << i;
  EXPECT_EQ(dark_outside, 0u);
}

}  // namespace
}  // namespace tovana::renderer
