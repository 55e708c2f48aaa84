/*
 * Exercises the renderer's image loading and the decoding beneath it. FakeBlobs serves blobs from
 * memory and delays each read by 20 ms. Under a mutex it counts reads, reads in flight and reads
 * finished, so tests can see how many reads overlapped and in what order they ran. The load tests
 * drive Renderer::load_images or load_image on a small runtime. They check the returned map, the
 * cache's image count, and that no load stays registered. The decode tests call images::decode,
 * which gives only dimensions, and images::decode_pixels, which gives RGBA, on valid, resized, cut
 * and forged PNG, JPEG and WebP data.
 */
#include "renderer/frame/renderer.hpp"

#include "renderer/tests/hostile_images.hpp"
#include "renderer/tests/test_images.hpp"
#include "runtime/clock.hpp"
#include "runtime/join.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tovana::renderer {
namespace {

using storage::BlobId;

// Keeps each test's runtime small: two worker threads, one compute thread and at most one blocking
// thread.
runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 1;
  return o;
}

// Serves blobs from memory, slowly enough that loads in flight together overlap, and records what
// was read.
class FakeBlobs final : public BlobReader {
 public:
  // Keys the bytes by BlobId::for_bytes. Adding the same bytes twice keeps the first entry, since
  // emplace does not overwrite.
  void add(const std::vector<std::uint8_t>& bytes) {
    blobs_.emplace(BlobId::for_bytes(bytes), bytes);
  }
  // Tests vary w or the shade for each call, so every PNG, and therefore every returned id,
  // differs.
  BlobId add_png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    auto png = testing::solid_png(w, h, shade, 0, 0);
    add(png);
    return BlobId::for_bytes(png);
  }

  // Counts the read and stores in finished_before_ how many reads had completed when this one
  // began. It then sleeps 20 ms so that reads started together are in flight at once, and
  // max_in_flight_ keeps the peak of in_flight_. The counters change before the lookup, so a read
  // of an unknown id still counts and then yields an invalid_input error.
  runtime::Task<expected<rasterizer::SharedBytes, Error>> read(BlobId blob) const override {
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      finished_before_[blob] = finished_;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      ++finished_;
    }
    // blobs_ is only changed by add, which the tests call before any load starts, so this lookup
    // takes no lock.
    auto it = blobs_.find(blob);
    if (it == blobs_.end()) {
      co_return make_unexpected(Error::invalid_input("no such blob in the fake"));
    }
    co_return rasterizer::SharedBytes::copy_of(it->second);
  }

  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  // at throws std::out_of_range for a blob that was never read.
  int finished_before(const BlobId& blob) const {
    std::lock_guard lock(mutex_);
    return finished_before_.at(blob);
  }

 private:
  std::map<BlobId, std::vector<std::uint8_t>> blobs_;
  mutable std::mutex mutex_;
  mutable int reads_ = 0;
  mutable int in_flight_ = 0;
  mutable int max_in_flight_ = 0;
  mutable int finished_ = 0;
  mutable std::map<BlobId, int> finished_before_;
};

// Builds a renderer on the builtin font set with no extra font source. The cache limits are the
// defaults unless a test shrinks them.
Renderer plain_renderer(CacheLimits limits = {}) {
  return Renderer::with_typesetting(TypesettingConfig{},
                                    Fonts::with_set(FontSet::builtin(), std::nullopt), limits);
}

// Takes the renderer by value so the suspended coroutine holds its own copy. The tests then
// inspect the caller's renderer after the load, which relies on copies sharing cache and load
// state. blobs must outlive the task.
runtime::Task<expected<ImageMap, Error>> load_all(Renderer renderer, const FakeBlobs& blobs,
                                                  std::vector<BlobId> wanted) {
  co_return co_await renderer.load_images(blobs, std::move(wanted));
}

// Nine uncached blobs are loaded in two rounds. The first eight reads all start before any read
// finishes: finished_before is 0 for each, and at most eight are in flight. The ninth read starts
// only after those eight are done, so finished_before is 8. Afterwards all nine images are cached
// and no load remains registered.
TEST(LoadImages, NineMissingBlobsLoadInChunksOfEightAndOne) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  std::vector<BlobId> wanted;
  for (int i = 0; i < 9; ++i)
    wanted.push_back(blobs.add_png(2 + i, 3, 10 * i));
  // The checks below expect the eight smallest ids in the first round and the largest one last, so
  // wanted is put in sorted order.
  std::sort(wanted.begin(), wanted.end());
  auto renderer = plain_renderer();
  auto images = rt.block_on(load_all(renderer, blobs, wanted));
  ASSERT_TRUE(images) << images.error().full_text();
  ASSERT_EQ(images->size(), 9u);
  EXPECT_EQ(blobs.reads(), 9);
  EXPECT_EQ(blobs.max_in_flight(), 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(blobs.finished_before(wanted[i]), 0);
  EXPECT_EQ(blobs.finished_before(wanted[8]), 8);
  for (const auto& blob : wanted)
    EXPECT_FALSE(renderer.has_image_load(blob));
  EXPECT_EQ(renderer.memory().images, 9u);

  // Now every blob is cached: nothing is read and no load is made.
  auto again = rt.block_on(load_all(renderer, blobs, wanted));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 9u);
  EXPECT_EQ(blobs.reads(), 9);
  // Equal pointers show that the second call returned the cached image object rather than decoding
  // again.
  EXPECT_EQ(again->at(wanted[0]).get(), images->at(wanted[0]).get());
}

// No ids means no read, and the result is an empty map rather than an error.
TEST(LoadImages, EmptyRequestGivesAnEmptyMap) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  auto images = rt.block_on(load_all(plain_renderer(), blobs, {}));
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
  EXPECT_EQ(blobs.reads(), 0);
}

// Creates both load tasks before joining them, so the two loads of one blob are pending together.
// try_join_all fails as a whole if either load fails.
runtime::Task<expected<std::vector<std::pair<BlobId, images::SharedImage>>, Error>> load_twice(
    Renderer renderer, const FakeBlobs& blobs, BlobId blob) {
  std::vector<runtime::Task<expected<std::pair<BlobId, images::SharedImage>, Error>>> loads;
  loads.push_back(renderer.load_image(blobs, blob));
  loads.push_back(renderer.load_image(blobs, blob));
  co_return co_await runtime::try_join_all(std::move(loads));
}

// The second load finds the first load in flight and waits for it. The result is one read and one
// shared image object, and the load record is gone once both have finished.
TEST(LoadImage, TwoConcurrentLoadsOfOneBlobReadAndDecodeOnce) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  BlobId blob = blobs.add_png(5, 7, 1);
  auto renderer = plain_renderer();
  auto both = rt.block_on(load_twice(renderer, blobs, blob));
  ASSERT_TRUE(both) << both.error().full_text();
  EXPECT_EQ(blobs.reads(), 1);
  // One decode: both loaders hold the very same image.
  EXPECT_EQ((*both)[0].second.get(), (*both)[1].second.get());
  EXPECT_EQ((*both)[0].second->width, 5u);
  EXPECT_EQ((*both)[0].second->height, 7u);
  EXPECT_FALSE(renderer.has_image_load(blob));
}

// With a 10-byte image budget the cache keeps nothing, so memory().images stays 0. Even so, the
// concurrent second load gets the first load's image instead of reading the blob again.
TEST(LoadImage, AnImageTheCacheDoesNotKeepIsSharedThroughTheLoad) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  BlobId blob = blobs.add_png(5, 7, 1);
  CacheLimits limits;
  limits.image_bytes = 10;  // smaller than any PNG
  auto renderer = plain_renderer(limits);
  auto both = rt.block_on(load_twice(renderer, blobs, blob));
  ASSERT_TRUE(both) << both.error().full_text();
  EXPECT_EQ(blobs.reads(), 1);
  EXPECT_EQ((*both)[0].second.get(), (*both)[1].second.get());
  EXPECT_EQ(renderer.memory().images, 0u);
  EXPECT_FALSE(renderer.has_image_load(blob));
}

// Bytes that match no signature make the load fail with a decode error naming the blob. Neither
// the cache nor the pending-load table keeps an entry for it.
TEST(LoadImages, ABlobThatIsNoImageFailsAndCachesNothing) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  blobs.add(text);
  BlobId bad = BlobId::for_bytes(text);
  auto renderer = plain_renderer();
  auto images = rt.block_on(load_all(renderer, blobs, {bad}));
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text(), "failed to decode image blob " + bad.to_string());
  EXPECT_EQ(renderer.memory().images, 0u);
  EXPECT_FALSE(renderer.has_image_load(bad));
}

// One id is absent from the fake, so its read error becomes the whole result. No partial map is
// returned, even though the other blob is a valid PNG.
TEST(LoadImages, AReadErrorEndsTheLoad) {
  runtime::Runtime rt(small());
  FakeBlobs blobs;
  BlobId good = blobs.add_png(2, 2, 0);
  BlobId missing = BlobId::for_bytes(std::vector<std::uint8_t>{9, 9, 9});
  std::vector<BlobId> wanted{good, missing};
  std::sort(wanted.begin(), wanted.end());
  auto images = rt.block_on(load_all(plain_renderer(), blobs, wanted));
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text(), "invalid renderer input: no such blob in the fake");
}

// decode reads only the header. It returns the dimensions and an image whose bytes share the input
// buffer, and it fails when an expected size is given and differs.
TEST(Decode, ReadsOnlyTheHeaderAndChecksTheExpectedSize) {
  auto png = testing::solid_png(12, 34, 0, 0, 0);
  BlobId blob = BlobId::for_bytes(png);
  auto bytes = rasterizer::SharedBytes::adopt(png);
  auto decoded = images::decode(blob, bytes, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->second->width, 12u);
  EXPECT_EQ(decoded->second->height, 34u);
  // shares_with shows that no pixel buffer was made: the image keeps the encoded bytes.
  EXPECT_TRUE(decoded->second->bytes.shares_with(bytes));

  auto wrong = images::decode(blob, bytes, images::Size{12, 35});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "invalid renderer input: blob " + blob.to_string() + " is 12x34, expected (12, 35)");

  // A JPEG's size comes from its frame header, past the segments before it.
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0,
                                    0x00, 0x11, 0x08, 0x01, 0x2C, 0x00, 0xC8, 0x03, 0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  auto j = images::decode(blob, rasterizer::SharedBytes::copy_of(jpeg), std::nullopt);
  ASSERT_TRUE(j) << j.error().full_text();
  EXPECT_EQ(j->second->width, 200u);
  EXPECT_EQ(j->second->height, 300u);

  // Each of these inputs is too short to hold a complete header, and each must fail with an
  // Error::Image error.
  for (std::vector<std::uint8_t> junk :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'},
        std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}}) {
    auto r = images::decode(blob, rasterizer::SharedBytes::copy_of(junk), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Image>());
  }
}

// solid_png's fourth shade lands in the alpha channel. The output is 3*2*4 = 24 bytes, so byte 0
// is the first channel of the first pixel, byte 3 is its alpha, and byte 23 is the alpha of the
// sixth and last pixel.
TEST(DecodePixels, GivesRgbaOfTheExpectedSize) {
  auto png = testing::solid_png(3, 2, 10, 20, 30, 40);
  BlobId blob = BlobId::for_bytes(png);
  auto bytes = rasterizer::SharedBytes::adopt(png);
  auto pixels = images::decode_pixels(blob, bytes, 3, 2);
  ASSERT_TRUE(pixels) << pixels.error().full_text();
  ASSERT_EQ(pixels->size(), 3u * 2 * 4);
  EXPECT_EQ(pixels->data()[0], 10);
  EXPECT_EQ(pixels->data()[3], 40);
  EXPECT_EQ(pixels->data()[23], 40);

  // A requested size that differs from the decoded one is reported with both sizes. Junk bytes
  // give the plain decode error with no reason appended.
  auto wrong = images::decode_pixels(blob, bytes, 1200, 1800);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid renderer input: blob " + blob.to_string() +
                                      " decoded as 3x2, expected (1200, 1800)");

  auto junk = images::decode_pixels(
      blob, rasterizer::SharedBytes::copy_of(std::vector<std::uint8_t>{1, 2}), 1, 1);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "failed to decode image blob " + blob.to_string());
}

TEST(DecodePixels, RefusesASizeBeyondTheLimitsBeforeAllocating) {
  // A real 1x1 PNG whose header claims 40000x40000 (with a matching checksum).
  auto png = testing::solid_png(1, 1, 0, 0, 0);
  // Writes v big-endian at byte offset at, the byte order PNG uses for its header fields.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Offsets 16 and 20 are the IHDR width and height. Offset 29 holds the IHDR CRC, computed over
  // the 17 bytes from offset 12, which are the chunk type and its 13 data bytes, so the forged
  // header still passes its checksum.
  put(16, 40000);
  put(20, 40000);
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  BlobId blob = BlobId::for_bytes(png);
  auto bytes = rasterizer::SharedBytes::adopt(png);
  // decode accepts the forged header and reports a width of 40000. Only decode_pixels refuses it,
  // before setting aside 40000*40000*4 bytes (6.4 GB) of RGBA.
  auto header = images::decode(blob, bytes, std::nullopt);
  ASSERT_TRUE(header) << header.error().full_text();
  EXPECT_EQ(header->second->width, 40000u);
  auto pixels = images::decode_pixels(blob, bytes, 40000, 40000);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().full_text(), "failed to decode image blob " + blob.to_string() +
                                            ": image size 40000x40000 exceeds the decoding limits");
}

// The reference decode runs libjpeg directly with RGBA output, writing one scanline at a time at a
// 40*4-byte stride. decode_pixels must give exactly those bytes.
TEST(DecodePixels, GivesTheRowsOfAJpegAsLibjpegDoes) {
  // Values vary with x, y and the channel, so a swapped row or channel order would change the
  // bytes.
  const auto bytes = testing::write_jpeg(40, 24, 3, [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53) * 2654435761u >> 24);
  });
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  std::vector<std::uint8_t> expected(40 * 24 * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = expected.data() + info.output_scanline * 40 * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  BlobId blob = BlobId::for_bytes(bytes);
  auto pixels = images::decode_pixels(blob, rasterizer::SharedBytes::copy_of(bytes), 40, 24);
  ASSERT_TRUE(pixels) << pixels.error().full_text();
  EXPECT_EQ(std::vector<std::uint8_t>(pixels->data(), pixels->data() + pixels->size()), expected);
}

// Each case claims a size its data cannot back. decode_pixels must fail with the listed reason
// appended to the decode error, before any buffer of the claimed size is allocated.
TEST(DecodePixels, RefusesHostileImagesBeforeSettingRoomAsideForTheirPixels) {
  std::vector<std::uint8_t> cut =
      testing::write_jpeg(64, 64, 3, [](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53) * 2654435761u >> 24);
      });
  // Cut to two thirds of its length, the JPEG is still long enough to look whole by size alone.
  cut.resize(cut.size() * 2 / 3);
  // 67 MiB of RGBA, and plausible when cut: grey zeros compressed only eightfold.
  std::vector<std::uint8_t> cut_png =
      testing::png_bomb(4200, 4200, 8, PNG_COLOR_TYPE_GRAY, Z_HUFFMAN_ONLY);
  // Cut the same way, the compressed data still looks long enough for its header's size, so the
  // cut is only found while reading.
  cut_png.resize(cut_png.size() * 2 / 3);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width;
    std::uint32_t height;
    std::string error;
  };
  // Every size is within the surface limits.
  const std::vector<Case> cases = {
      {testing::png_claiming(16384, 16384, 16, PNG_COLOR_TYPE_RGBA), 16384, 16384,
       "PNG data is too short for an image of 16384x16384"},
      {testing::webp_claiming(16383, 16383), 16383, 16383, "WebP data is truncated"},
      {testing::jpeg_claiming(16000, 16000), 16000, 16000,
       "JPEG data is too short for an image of 16000x16000"},
      // Short enough to be plausible: libjpeg would pad the rest with grey.
      {cut, 64, 64, "Premature end of JPEG file"},
      // Found out before the simplified reader is handed a buffer for the whole image.
      {cut_png, 4200, 4200, "PNG data is truncated"},
  };
  // A case that decodes is recorded as a failure and the loop goes on, so every case is still
  // checked.
  for (const Case& c : cases) {
    BlobId blob = BlobId::for_bytes(c.bytes);
    auto pixels =
        images::decode_pixels(blob, rasterizer::SharedBytes::copy_of(c.bytes), c.width, c.height);
    if (pixels) {
      ADD_FAILURE() << c.error << ": decoded";
      continue;
    }
    EXPECT_EQ(pixels.error().full_text(),
              "failed to decode image blob " + blob.to_string() + ": " + c.error);
  }
}

}  // namespace
}  // namespace tovana::renderer
