// The page image cache over a real snapshot and blob scope, and the decoder behind it.

#include "pipeline/images/image_decode.hpp"
#include "pipeline/run/image_cache.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/tests/scenes.hpp"
#include "renderer/tests/hostile_images.hpp"

#include "runtime/runtime.hpp"
#include "scene/components/assets.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovana::pipeline::images {
namespace {

using scene::EntityId;
using testing::eid;

// Encodes the image through libpng's simplified API with every sample byte set to `fill`. The
// first call only measures the encoded size, the second writes into a buffer of that size, and the
// resize trims to the size the write reports. A row stride of 0 tells libpng the rows are packed.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                              std::uint8_t fill = 7) {
  png_image image;
  // The simplified API expects a zeroed struct, with its opaque pointer null, before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image), fill);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A JPEG of one flat colour: grey with one component, RGB with three.
std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height, int components) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest makes libjpeg allocate and grow `out` itself, so the bytes are copied out and
  // the buffer is released with free once the compressor is destroyed.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * components, 128);
  while (info.next_scanline < height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// A PNG whose header claims another size, with the header's checksum made right again.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  // The start is a real 1x1 grey PNG. After the 8-byte signature come the IHDR length and type at
  // offsets 8 and 12, then the width at 16 and the height at 20, each big-endian, which `put`
  // writes most significant byte first.
  std::vector<std::uint8_t> bytes = png(1, 1, PNG_FORMAT_GRAY);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  // The IHDR checksum sits at 29, after the 13 data bytes, and covers the type and data: the 17
  // bytes from offset 12. Without it the reader would reject the chunk before it saw the claimed
  // size.
  put(29, static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17)));
  return bytes;
}

// Each PNG format maps to its own alternative: grey 0, grey-alpha 1, RGB 2, RGBA 3 and 16-bit
// linear grey 4. Lossless WebP RGBA lands on 3, so the decoder keeps the file's channels rather
// than converting everything to one layout.
TEST(ImageDecode, KeepsTheFilesLayout) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t index;  // of the AnyImage alternative
  };
  std::uint8_t* webp_out = nullptr;
  const std::vector<std::uint8_t> rgba(3 * 2 * 4, 200);
  // Stride 12 is 3 pixels of 4 bytes; the encoder's buffer must be released with WebPFree.
  const std::size_t webp_size = WebPEncodeLosslessRGBA(rgba.data(), 3, 2, 12, &webp_out);
  ASSERT_GT(webp_size, 0u);
  std::vector<std::uint8_t> webp(webp_out, webp_out + webp_size);
  WebPFree(webp_out);

  const std::vector<Case> cases = {
      {png(3, 2, PNG_FORMAT_GRAY), 0},     {png(3, 2, PNG_FORMAT_GA), 1},
      {png(3, 2, PNG_FORMAT_RGB), 2},      {png(3, 2, PNG_FORMAT_RGBA), 3},
      {png(3, 2, PNG_FORMAT_LINEAR_Y), 4}, {webp, 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto image = decode(cases[i].bytes);
    ASSERT_TRUE(image.has_value()) << i << ": " << image.error();
    EXPECT_EQ(image->index(), cases[i].index) << i;
    EXPECT_EQ(resize::width_of(*image), 3u) << i;
    EXPECT_EQ(resize::height_of(*image), 2u) << i;
  }
  // With fill 9, the sample at x 2, row 1, channel 2 must still be 9, so pixel values pass through
  // unchanged.
  EXPECT_EQ(std::get<2>(*decode(png(3, 2, PNG_FORMAT_RGB, 9))).at(2, 1, 2), 9);
}

// A 70000x1 header is refused although it holds only 70000 pixels, so the limits look at more than
// the pixel total. Halved PNG and JPEG files fail rather than yield a partial image.
TEST(ImageDecode, RefusesUnknownBytesAndSizesBeyondTheLimitsBeforeAllocating) {
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', 'n',
                                          ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(decode(text).error(), "unknown image format");
  EXPECT_EQ(decode(png_claiming(60000, 60000)).error(),
            "image size 60000x60000 exceeds the decoding limits");
  EXPECT_FALSE(decode(png_claiming(70000, 1)).has_value());
  for (std::vector<std::uint8_t> cut : {png(40, 40, PNG_FORMAT_RGB), jpeg(40, 40, 3)}) {
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(decode(cut).has_value());
  }
}

// Samples that differ at every position, so that a row or pass put in the wrong place shows.
std::uint16_t wide_sample(std::uint32_t x, std::uint32_t y, unsigned c) {
  // Reducing modulo 65536 keeps the value within 16 bits; the multipliers only need to keep
  // neighbouring positions and channels apart.
  return static_cast<std::uint16_t>((x * 7919u + y * 104729u + c * 15485863u) % 65536u);
}

TEST(ImageDecode, GivesEverySampleOfSixteenBitAndInterlacedFiles) {
  // Both the straight and the Adam7-interlaced layouts are checked, since interlaced rows arrive
  // in passes that the decoder must put back in place.
  for (bool interlaced : {false, true}) {
    const std::uint32_t w = 13, h = 7;
    const auto bytes = renderer::testing::write_png(
        w, h, 16, PNG_COLOR_TYPE_RGBA, interlaced, [&](std::uint32_t y, std::uint8_t* out) {
          for (std::uint32_t x = 0; x < w; ++x) {
            for (unsigned c = 0; c < 4; ++c) {
              const std::uint16_t v = wide_sample(x, y, c);
              // PNG stores 16-bit samples high byte first.
              out[(x * 4 + c) * 2] = static_cast<std::uint8_t>(v >> 8);
              out[(x * 4 + c) * 2 + 1] = static_cast<std::uint8_t>(v);
            }
          }
        });
    auto image = decode(bytes);
    ASSERT_TRUE(image.has_value()) << image.error();
    const auto& wide = std::get<resize::Image<std::uint16_t, 4>>(*image);
    ASSERT_EQ(wide.width(), w);
    ASSERT_EQ(wide.height(), h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (unsigned c = 0; c < 4; ++c)
          ASSERT_EQ(wide.at(x, y, c), wide_sample(x, y, c)) << interlaced << " " << x << "," << y;
      }
    }
  }

  // A JPEG's rows come out as libjpeg gives them.
  const auto noise = [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53) * 2654435761u >> 24);
  };
  const auto bytes = renderer::testing::write_jpeg(40, 24, 3, noise);
  // JPEG is lossy, so the expected pixels come from decoding the same bytes with libjpeg directly,
  // one scanline at a time into rows of 40 pixels of 3 bytes, rather than from `noise`.
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> expected(40 * 24 * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = expected.data() + info.output_scanline * 40 * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  auto image = decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(std::get<resize::Rgb8>(*image).samples(), expected);
}

TEST(ImageDecode, RefusesHostileImagesBeforeSettingRoomAsideForTheirPixels) {
  namespace hostile = renderer::testing;
  std::vector<std::uint8_t> cut =
      hostile::write_jpeg(64, 64, 3, [](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53) * 2654435761u >> 24);
      });
  cut.resize(cut.size() * 2 / 3);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The bomb's 16384x8193 at 8 bytes a pixel is 1 GiB plus one 128 KiB row. Each case expects its
  // own refusal message, so the test also shows which check caught it.
  const std::vector<Case> cases = {
      // Within the old pixel limit, but 2 GiB of samples.
      {"RGBA16 header", hostile::png_claiming(16384, 16384, 16, PNG_COLOR_TYPE_RGBA),
       "image size 16384x16384 exceeds the decoding limits"},
      {"RGBA16 bomb", hostile::png_bomb(16384, 8193, 16, PNG_COLOR_TYPE_RGBA),
       "image size 16384x8193 exceeds the decoding limits"},
      // Within every limit, but no deflate stream of a few bytes holds 256 MiB.
      {"RGBA8 header", hostile::png_claiming(8192, 8192, 8, PNG_COLOR_TYPE_RGBA),
       "PNG data is too short for an image of 8192x8192"},
      {"WebP header", hostile::webp_claiming(16383, 16383), "WebP data is truncated"},
      {"JPEG header", hostile::jpeg_claiming(16000, 16000),
       "JPEG data is too short for an image of 16000x16000"},
      // Short enough to be plausible: libjpeg would pad the rest with grey.
      {"cut JPEG", cut, "Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    auto image = decode(c.bytes);
    // A decoded image has no error() to read, so the case is reported and skipped.
    if (image.has_value()) {
      ADD_FAILURE() << c.what << " was decoded";
      continue;
    }
    EXPECT_EQ(image.error(), c.error) << c.what;
  }
}

// Two threads of each kind keep the test runtime small while still letting the two tasks spawned
// in two_at_once run side by side.
runtime::RuntimeOptions small_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 2;
  o.max_blocking_threads = 2;
  return o;
}

class ImageCacheTest : public testing::SceneFixture {
 protected:
  // Every test starts with page_ registered as a page of the fixture's scene.
  ImageCacheTest() { scene_.page(page_); }

  // Gives the entity an asset of `blob` under `role`.
  void give(const EntityId& entity, const storage::BlobId& blob, const std::string& role) {
    // Each call builds a fresh Assets holding just this role. `value()` assumes the role name is
    // valid, and the media type is image/png whatever the bytes are.
    scene::Assets assets;
    assets.assets.emplace(scene::AssetRole::create(role).value(),
                          scene::Asset{scene::Origin::user(), blob, "image/png", {}});
    set(entity, assets);
  }

  // A snapshot whose scope holds `bytes` in memory under `blob`.
  scene::Snapshot holding(const storage::BlobId& blob, const std::vector<std::uint8_t>& bytes) {
    // The bytes travel in the snapshot, so no file under the store is needed.
    return snapshot(scene_.state, {blob}, {{blob, storage::Bytes::copy_of(bytes)}});
  }

  void write_file(const storage::BlobId& blob, const std::vector<std::uint8_t>& bytes) {
    // The path comes from the store, so the cache reads these bytes when a snapshot lists the blob
    // without holding it. Truncating lets a second write replace the first.
    const std::filesystem::path path = store_->path(blob);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  tl::expected<SharedImage, ErrorChain> get(const scene::Snapshot& s, std::string role,
                                            EntityId entity) {
    // block_on drives the cache's task on the runtime and returns its result.
    return rt_.block_on(cache_.get(s, std::move(role), entity));
  }

  EntityId page_ = eid(1);
  ImageCache cache_;
  runtime::Runtime rt_{small_runtime()};
};

runtime::Task<
    std::pair<tl::expected<SharedImage, ErrorChain>, tl::expected<SharedImage, ErrorChain>>>
two_at_once(ImageCache& cache, const scene::Snapshot& s, EntityId a, EntityId b) {
  // Both gets are spawned before either is awaited, so they are in flight together and must meet
  // on one decode.
  auto first = runtime::spawn(cache.get(s, "source", a));
  auto second = runtime::spawn(cache.get(s, "source", b));
  auto one = co_await first;
  auto two = co_await second;
  co_return std::make_pair(std::move(one), std::move(two));
}

TEST_F(ImageCacheTest, ConcurrentCallsAndSharedBlobsDecodeOnceAndShareTheImage) {
  const std::vector<std::uint8_t> bytes = png(64, 48, PNG_FORMAT_RGB);
  const storage::BlobId blob = storage::BlobId::for_bytes(bytes);
  const EntityId other = scene_.add(page_, eid(2));
  give(page_, blob, "source");
  give(other, blob, "source");
  const scene::Snapshot s = holding(blob, bytes);

  // The second call asks first for the same entity, then for another entity whose asset names the
  // same blob. A fresh cache per pass makes the count of 1 belong to that pass alone, and equal
  // pointers show the two callers share one decoded image.
  for (const EntityId& second : {page_, other}) {
    ImageCache fresh;
    auto [one, two] = rt_.block_on(two_at_once(fresh, s, page_, second));
    ASSERT_TRUE(one.has_value()) << one.error().full();
    ASSERT_TRUE(two.has_value()) << two.error().full();
    ASSERT_NE(*one, nullptr);
    EXPECT_EQ(one->get(), two->get());
    EXPECT_EQ(fresh.images(), 1u);
    EXPECT_EQ(resize::width_of(**one), 64u);
  }
}

TEST_F(ImageCacheTest, AnEntityWithoutTheAssetAnswersNone) {
  const std::vector<std::uint8_t> bytes = png(4, 4, PNG_FORMAT_RGB);
  const storage::BlobId blob = storage::BlobId::for_bytes(bytes);
  give(page_, blob, "text-free");
  const scene::Snapshot s = holding(blob, bytes);
  // An entity lacking the role yields success with a null image and caches nothing, while an
  // entity not in the scene, eid(42), is an error.
  auto none = get(s, "source", page_);
  ASSERT_TRUE(none.has_value()) << none.error().full();
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(cache_.images(), 0u);
  EXPECT_FALSE(get(s, "source", eid(42)).has_value());
}

TEST_F(ImageCacheTest, ABadImageFailsAndALaterCallTriesAgain) {
  const std::vector<std::uint8_t> good = png(8, 8, PNG_FORMAT_GRAY);
  const storage::BlobId blob = storage::BlobId::for_bytes(good);
  give(page_, blob, "source");

  // The blob's file first holds bytes that do not decode, then the right ones.
  write_file(blob, {1, 2, 3, 4});
  // The snapshot lists the blob but holds no bytes, so each get reads the file written above.
  const scene::Snapshot s = snapshot(scene_.state, {blob});
  auto bad = get(s, "source", page_);
  ASSERT_FALSE(bad.has_value());
  // The failure has two links: the outer one names the role and entity, and the inner one is the
  // decoder's own message.
  EXPECT_EQ(bad.error().message(), "failed to decode source image for entity " + page_.to_string());
  EXPECT_EQ(bad.error().full(), bad.error().message() + ": unknown image format");
  // A failed decode is not kept, which is why the call after the file is fixed decodes again and
  // succeeds.
  EXPECT_EQ(cache_.images(), 0u);

  write_file(blob, good);
  auto retried = get(s, "source", page_);
  ASSERT_TRUE(retried.has_value()) << retried.error().full();
  EXPECT_NE(*retried, nullptr);
  EXPECT_EQ(cache_.images(), 1u);
}

TEST_F(ImageCacheTest, ReadFailuresAndInvalidRolesLeaveNothing) {
  const std::vector<std::uint8_t> bytes = png(4, 4, PNG_FORMAT_RGB);
  const storage::BlobId blob = storage::BlobId::for_bytes(bytes);
  give(page_, blob, "source");
  const scene::Snapshot outside = snapshot(scene_.state);  // blob not in the scope
  auto missing = get(outside, "source", page_);
  ASSERT_FALSE(missing.has_value());
  // A blob absent from the scope fails with a not-found message naming the blob.
  EXPECT_EQ(missing.error().message(), "blob " + blob.to_string() + " was not found");

  // The role name is checked on each get and refused with AssetRole::create's own message, and
  // nothing is cached.
  auto role = get(holding(blob, bytes), "no spaces", page_);
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().message(), scene::AssetRole::create("no spaces").error().message());
  EXPECT_EQ(cache_.images(), 0u);
}

TEST_F(ImageCacheTest, TheSourceImageOfAStageInputIsRequiredAndSharesTheCache) {
  const std::vector<std::uint8_t> bytes = png(6, 5, PNG_FORMAT_RGB);
  const storage::BlobId blob = storage::BlobId::for_bytes(bytes);
  const EntityId bare = scene_.page(eid(3));
  give(page_, blob, "source");
  give(bare, blob, "text-free");
  const scene::Snapshot s = holding(blob, bytes);
  auto shared = std::make_shared<ImageCache>();

  // source_image looks up the "source" role through the shared cache, so the decode is counted on
  // `shared`.
  const stages::StageInput with(s, page_, shared, "en");
  auto found = rt_.block_on(stages::source_image(with));
  ASSERT_TRUE(found.has_value()) << found.error().full();
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ(resize::width_of(**found), 6u);
  EXPECT_EQ(shared->images(), 1u);

  const stages::StageInput without(s, bare, shared, "en");
  // cache.get answers a null image when the role is absent, but source_image turns that absence
  // into an error naming the page.
  auto none = rt_.block_on(stages::source_image(without));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().full(), fmt::format("page {} has no source image", bare.to_string()));
}

}  // namespace
}  // namespace tovana::pipeline::images
