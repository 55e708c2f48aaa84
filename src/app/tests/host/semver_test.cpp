/*
 * Checks that Semver::parse accepts well-formed versions and orders them first by their numeric
 * core and then by pre-release identifiers, with build metadata ignored. It also checks that
 * malformed text is refused with one fixed message that quotes the input.
 */
#include "app/host/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovana::app {
namespace {

// Parses the text and, if parsing fails, marks the test failed with the offending text.
Semver v(const std::string& text) {
  auto parsed = Semver::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(Semver, PrecedenceFollowsNumbersThenPreReleases) {
  // Each version is below the next.
  const std::vector<std::string> ascending = {
      "1.0.2",       "1.0.10",        "1.0.21-alpha",   "1.0.21-alpha.1", "1.0.21-alpha.beta",
      "1.0.21-beta", "1.0.21-beta.2", "1.0.21-beta.11", "1.0.21-rc.1",    "1.0.21",
      "1.0.22-rc.1", "1.0.22",        "1.1.0",          "2.0.0",          "10.0.0"};
  // Only neighbouring pairs are compared. For example, 1.0.21-beta.2 < 1.0.21-beta.11 shows
  // numeric identifiers compare as numbers, and 1.0.21-rc.1 < 1.0.21 shows a pre-release sorts
  // below its release.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after `+` takes no part in comparison.
  EXPECT_EQ(v("1.0.21+build.7"), v("1.0.21"));
}

TEST(Semver, RefusesWhatIsNotAVersion) {
  for (const char* text :
       {"", "1", "1.0", "1.0.21.1", "v1.0.21", "01.0.21", "1.0.021", "1.0.x", "1.0.21-",
        "1.0.21-01", "1.0.21-a..b", "1.0.21+", " 1.0.21", "99999999999999999999.0.0"}) {
    auto parsed = Semver::parse(text);
    ASSERT_FALSE(parsed) << text;
    // Every refusal has the same wording, with the input quoted exactly as given.
    EXPECT_EQ(parsed.error(), std::string("invalid version \"") + text + "\"");
  }
}

}  // namespace
}  // namespace tovana::app
