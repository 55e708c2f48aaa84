/*
 * Tests the helpers beneath the client: choosing the service address from TOVANA_API_URL, the user
 * agent, SHA-256 page hashes, image parts for uploads, and turning a raw answer into a typed value
 * or an ApiError.
 */
#include "cloud/frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovana::cloud {
namespace {

// Each step sets the variable before reading it. Trailing slashes are stripped, an empty value
// stays empty, and http is accepted only for this computer.
TEST(FrameTest, BaseFromTheEnvironment) {
  ::unsetenv("TOVANA_API_URL");
  EXPECT_EQ(*base_from_environment(), kServiceOrigin);
  ::setenv("TOVANA_API_URL", "https://staging.example.org///", 1);
  EXPECT_EQ(*base_from_environment(), "https://staging.example.org");
  ::setenv("TOVANA_API_URL", "", 1);
  EXPECT_EQ(*base_from_environment(), "");
  ::setenv("TOVANA_API_URL", "http://127.0.0.1:8123/", 1);
  EXPECT_EQ(*base_from_environment(), "http://127.0.0.1:8123");
  ::setenv("TOVANA_API_URL", "http://localhost:8123", 1);
  EXPECT_TRUE(base_from_environment());
  // Plain http to another computer would carry the sign-in token in the clear.
  ::setenv("TOVANA_API_URL", "http://api.example.org", 1);
  EXPECT_FALSE(base_from_environment());
  ::setenv("TOVANA_API_URL", "ftp://api.example.org", 1);
  EXPECT_FALSE(base_from_environment());
}

TEST(FrameTest, UserAgent) {
  EXPECT_EQ(user_agent("1.0.21"), "Tovana/1.0.21 (macOS)");
}

TEST(FrameTest, PageHash) {
  // The known SHA-256 digests of empty input and of abc, in lowercase hex.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::uint8_t> abd{'a', 'b', 'd'};
  EXPECT_NE(sha256_hex(abd), sha256_hex(abc));
}

TEST(FrameTest, ImageParts) {
  // The file name is the stem plus the subtype, so image/png and crop3 give crop3.png.
  auto png = image_part({1, 2}, "image/png", "crop3");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->filename, "crop3.png");
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(png->data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(image_part({}, "image/jpeg", "page")->filename, "page.jpeg");
  // A content type must be type/subtype with no spaces or line breaks, which stops it from ending
  // its header line; refusals are Network errors.
  for (const char* bad : {"image/png\r\nX-Evil: 1", "png", "image/", "/png", "image/p ng"}) {
    auto r = image_part({}, bad, "page");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<ApiError::Network>());
  }
}

TEST(FrameTest, Answers) {
  auto ok = answer<Status>({200, "application/json", R"({"imaging":"ok","since":"now"})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->imaging, "ok");

  // A text/plain body that is not JSON fails as an Http error carrying status 200 and the
  // unexpected response prefix.
  auto word = answer<Status>({200, "text/plain", "hello"});
  ASSERT_FALSE(word);
  ASSERT_TRUE(word.error().is<ApiError::Http>());
  EXPECT_EQ(word.error().get_if<ApiError::Http>()->status, 200);
  EXPECT_EQ(word.error().get_if<ApiError::Http>()->body.rfind("unexpected response: ", 0), 0u);
  EXPECT_FALSE(word.error().is_transient());

  // With no content type the JSON is still parsed, and the 201 fails only because since is
  // missing.
  auto missing = answer<Status>({201, std::nullopt, R"({"imaging":"ok"})"});
  EXPECT_EQ(missing.error().message(),
            "Tovana returned 201: unexpected response: missing field `since`");

  // A non-success status goes through from_body, so a 402 price answer reads as a price.
  auto refused = answer<Status>({402, std::nullopt, R"({"error":"price","credits":2})"});
  EXPECT_EQ(refused.error().message(), "this needs 2 credits");
}

}  // namespace
}  // namespace tovana::cloud
