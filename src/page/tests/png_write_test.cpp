/*
 * Checks that write_png turns 1, 3 and 4 channel sample buffers into grey, RGB and RGBA PNGs by
 * decoding the bytes again with libpng's simplified API and comparing format, size and every
 * sample, and that an image without pixels gives an error message instead of bytes.
 */
#include "page/png_write.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace tovana::page {
namespace {

TEST(WritePng, EachChannelCountReadsBackAsItsFormatAndPixels) {
  struct Case {
    unsigned channels;
    png_uint_32 format;
  };
  const Case cases[] = {{1, PNG_FORMAT_GRAY}, {3, PNG_FORMAT_RGB}, {4, PNG_FORMAT_RGBA}};
  for (const Case& c : cases) {
    const std::uint32_t width = 5, height = 3;
    std::vector<std::uint8_t> samples(std::size_t{width} * height * c.channels);
    // Multiplying by 37 and keeping the low byte spreads values across positions, e.g. index 7
    // gives 259, stored as 3, so a swapped or dropped channel shows up.
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::uint8_t>(i * 37);
    auto written = write_png(samples, width, height, c.channels);
    ASSERT_TRUE(written.has_value()) << written.error();

    png_image read;
    // The simplified libpng API needs a zeroed png_image with its version set before the begin
    // call.
    std::memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&read, written->data(), written->size()));
    EXPECT_EQ(read.format, c.format) << c.channels;
    EXPECT_EQ(read.width, width);
    EXPECT_EQ(read.height, height);
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(read));
    // A row stride of 0 lets libpng use the tightly packed stride, matching the layout of samples.
    ASSERT_TRUE(png_image_finish_read(&read, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, samples) << c.channels;
  }
}

TEST(WritePng, AnImageWithoutPixelsFailsWithTheEncodersMessage) {
  // Zero width gives no pixels; only a non-empty message is required, not its wording.
  auto written = write_png({}, 0, 4, 1);
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace tovana::page
