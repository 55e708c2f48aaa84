/*
 * Checks that guess_format names a format only when the data holds that format's whole signature.
 * A PNG signature one byte short or with its last byte changed, a JPEG signature one byte short,
 * and a RIFF container whose form type is not WEBP or is cut short all give no format, as does
 * empty data.
 */
#include "renderer/frame/image_format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovana::renderer::images {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(GuessFormat, TheWholeSignatureNamesTheFormat) {
  struct Case {
    std::string data;
    std::optional<Format> format;
  };
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::vector<Case> cases = {
      {png, Format::kPng},
      {png.substr(0, 7), std::nullopt},
      {"\x89PNG\r\n\x1a\r", std::nullopt},
      {"\xff\xd8\xff", Format::kJpeg},
      {"\xff\xd8\xfe", std::nullopt},
      {"\xff\xd8", std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBP", 12), Format::kWebp},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guess_format(bytes(c.data)), c.format) << ::testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace tovana::renderer::images
