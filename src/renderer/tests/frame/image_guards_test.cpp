#include "renderer/frame/image_guards.hpp"

#include "renderer/tests/hostile_images.hpp"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <vector>

namespace tovana::renderer::images {
namespace {

TEST(PngDataHolds, ARealBombHoldsItsRowsAndNotTwiceAsMany) {
  // Zeros compressed as tightly as deflate can: the bound must not refuse them.
  std::vector<std::uint8_t> bomb = testing::png_bomb(4096, 4096, 8, PNG_COLOR_TYPE_RGBA);
  EXPECT_TRUE(png_data_holds(bomb));
  testing::put_be32(bomb, 20, 8192);
  EXPECT_FALSE(png_data_holds(bomb));
  // The same claim with the data cut short: only the IDAT bytes present count.
  testing::put_be32(bomb, 20, 4096);
  bomb.resize(bomb.size() / 3);
  EXPECT_FALSE(png_data_holds(bomb));
}

TEST(CheckWebp, DecodesTheWholeImageToTellSoundFromCutShort) {
  const std::uint32_t w = 64, h = 48;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i)
    rgba[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  for (bool lossless : {false, true}) {
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                                      : WebPEncodeRGBA(rgba.data(), w, h, w * 4, 80, &out);
    std::vector<std::uint8_t> webp(out, out + size);
    WebPFree(out);
    EXPECT_EQ(check_webp(webp, w, h), WebpCheck::kSound) << lossless;
    webp.resize(webp.size() * 3 / 4);
    EXPECT_EQ(check_webp(webp, w, h), WebpCheck::kTruncated) << lossless;
  }
}

}  // namespace
}  // namespace tovana::renderer::images
