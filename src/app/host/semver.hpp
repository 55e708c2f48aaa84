#pragma once
// Semantic versions ("1.0.21", "2.0.0-rc.1+build.5") and their precedence: the three numbers in
// order, then a version with a pre-release below the same version without one, pre-release
// identifiers compared one by one (numbers by value and below words, words by their bytes, fewer
// identifiers first). Build metadata takes no part in the order.

#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

class Semver {
 public:
  Semver() = default;  // 0.0.0
  // The error names the text: "invalid version \"{}\"".
  static tl::expected<Semver, std::string> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }

  friend std::strong_ordering operator<=>(const Semver& a, const Semver& b);
  friend bool operator==(const Semver& a, const Semver& b) { return (a <=> b) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
};

}  // namespace tovana::app
