/*
 * Checks how RGBA pixel bytes become an RGB page and how pages are encoded as PNG. Rgba builds an
 * RGBA byte buffer, and drawn() hands it to page(). The tests then inspect the output's size and
 * pixels: transparent edge bands are trimmed, partial alpha is laid over white, and the byte count
 * is checked. decode reads the encoded bytes back with libpng, so the tests can compare png()'s
 * colour type and samples exactly.
 */
#include "page/drawn.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace tovana::page::drawn {
namespace {

// Rows are packed at four bytes per pixel, R, G, B then alpha, in row-major order. px holds width
// × height × 4 bytes from construction on, and nothing resizes it.
struct Rgba {
  std::uint32_t width, height;
  std::vector<std::uint8_t> px;

  Rgba(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t a)
      : width(w), height(h), px(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < px.size(); i += 4)
      set_at(i, v, v, v, a);
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
           std::uint8_t a) {
    set_at((std::size_t{y} * width + x) * 4, r, g, b, a);
  }
  // Makes columns [x0, x1) fully transparent in every row, which gives the edge-cut tests their
  // band.
  void clear_columns(std::uint32_t x0, std::uint32_t x1) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        set(x, y, 0, 0, 0, 0);
  }
  Rgb8 drawn() const { return page(width, height, px); }

 private:
  void set_at(std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
};

TEST(Drawn, OpaquePageKeepsEveryPixel) {
  Rgba page(6, 4, 90, 255);
  page.set(0, 0, 10, 20, 30, 255);
  const Rgb8 out = page.drawn();
  ASSERT_EQ(out.width(), 6u);
  ASSERT_EQ(out.height(), 4u);
  EXPECT_EQ(out.at(0, 0, 0), 10);
  EXPECT_EQ(out.at(0, 0, 2), 30);
  EXPECT_EQ(out.at(5, 3, 1), 90);
}

TEST(Drawn, ThinTransparentBandIsCutAndAWideOneFlattened) {
  Rgba thin(1000, 10, 0, 255);
  // Two transparent columns out of 1000 are removed. Index 0 of the result is the opaque black
  // column that was at 2.
  thin.clear_columns(0, 2);
  const Rgb8 cut = thin.drawn();
  EXPECT_EQ(cut.width(), 998u);
  EXPECT_EQ(cut.height(), 10u);
  EXPECT_EQ(cut.at(0, 0), 0);

  Rgba wide(1000, 10, 0, 255);
  // A band of forty transparent columns is kept and flattened instead: those columns read 255 over
  // white, while column 40 stays black.
  wide.clear_columns(0, 40);
  const Rgb8 kept = wide.drawn();
  EXPECT_EQ(kept.width(), 1000u);
  EXPECT_EQ(kept.at(0, 5), 255);
  EXPECT_EQ(kept.at(39, 5, 2), 255);
  EXPECT_EQ(kept.at(40, 5), 0);
}

TEST(Drawn, RightAndBottomEdgesAreCutToo) {
  Rgba page(100, 100, 50, 255);
  // The two transparent columns on the right and the one transparent bottom row are each trimmed,
  // leaving 98 × 99.
  page.clear_columns(98, 100);
  for (std::uint32_t x = 0; x < 100; ++x)
    page.set(x, 99, 0, 0, 0, 0);
  const Rgb8 out = page.drawn();
  EXPECT_EQ(out.width(), 98u);
  EXPECT_EQ(out.height(), 99u);
}

TEST(Drawn, TransparencyIsLaidOverWhite) {
  Rgba clear(5, 5, 0, 0);
  const Rgb8 white = clear.drawn();
  EXPECT_EQ(white.width(), 5u);
  EXPECT_TRUE(std::all_of(white.samples().begin(), white.samples().end(),
                          [](std::uint8_t v) { return v == 255; }));

  Rgba one(1, 1, 0, 255);
  one.set(0, 0, 60, 0, 200, 128);  // premultiplied: 60 + 127, 0 + 127, 200 + 127 capped
  const Rgb8 px = one.drawn();
  ASSERT_EQ(px.width(), 1u);
  EXPECT_EQ(px.at(0, 0, 0), 187);
  EXPECT_EQ(px.at(0, 0, 1), 127);
  EXPECT_EQ(px.at(0, 0, 2), 255);
}

// A size whose byte count wraps to 0 in 32 bits must not pass for an empty buffer.
TEST(DrawnDeathTest, ByteCountIsCheckedIn64Bits) {
  // 65536 × 16384 × 4 is 2^32, which is 0 modulo 2^32. The second call passes 35 bytes where 3 × 3
  // × 4 = 36 are needed.
  EXPECT_DEATH(page(65536, 16384, {}), "assertion failed");
  EXPECT_DEATH(page(3, 3, std::vector<std::uint8_t>(35)), "assertion failed");
}

struct Decoded {
  int colour_type = -1;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reads a PNG from memory through a read callback. A read past the end calls png_error, which
// jumps back to the setjmp and returns a default Decoded with colour_type −1.
Decoded decode(const std::vector<std::uint8_t>& file) {
  Decoded d;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Source {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
  } source{&file, 0};
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (s->at + n > s->bytes->size()) png_error(p, "short file");
    std::memcpy(out, s->bytes->data() + s->at, n);
    s->at += n;
  });
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Decoded{};
  }
  png_read_info(png, info);
  d.colour_type = png_get_color_type(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  // Expands grey to RGB so decoded rows compare directly with Rgb8 samples. It must come before
  // png_read_update_info so the rows are read at three bytes per pixel.
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  d.rgb.resize(std::size_t{d.width} * d.height * 3);
  for (std::uint32_t y = 0; y < d.height; ++y)
    png_read_row(png, d.rgb.data() + std::size_t{y} * d.width * 3, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// Every pixel has equal R, G and B, (i / 3) × 11 and at most 220, so the encoder writes a grey
// PNG. Changing a single green sample then forces a colour PNG.
TEST(DrawnPng, GreyPagesAreOneChannel) {
  Rgb8 image(7, 3);
  for (std::size_t i = 0; i < image.samples().size(); ++i)
    image.samples()[i] = std::uint8_t((i / 3) * 11);
  const auto grey = png(image);
  ASSERT_TRUE(grey.has_value());
  const Decoded g = decode(*grey);
  EXPECT_EQ(g.colour_type, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(g.width, 7u);
  EXPECT_EQ(g.height, 3u);
  EXPECT_EQ(g.rgb, image.samples());

  image.at(4, 2, 1) = 3;
  const auto colour = png(image);
  ASSERT_TRUE(colour.has_value());
  const Decoded c = decode(*colour);
  EXPECT_EQ(c.colour_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(c.rgb, image.samples());
}

TEST(DrawnPng, EncoderErrorsAreReturned) {
  // An image with no pixels yields an error carrying a message, not bytes.
  const auto empty = png(Rgb8(0, 0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(empty.error().message.empty());
}

}  // namespace
}  // namespace tovana::page::drawn
