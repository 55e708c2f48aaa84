/*
 * Parses semantic version text into three numbers and a list of pre-release identifiers, and
 * orders versions by that precedence. Build metadata is checked for form and then dropped.
 */
#include "app/host/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tovana::app {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero, small enough to hold.
std::optional<std::uint64_t> number(std::string_view s) {
  // Nineteen digits at most keeps the value below 10^19, under 2^64, so the loop cannot overflow.
  // "01" is refused for its leading zero, while "0" is allowed.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s)
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Empty pieces are kept: "a..b" gives [a, "", b] and "" gives [""], which identifier() then
// refuses.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(by, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Numeric identifiers have no leading zeros once parsed, so the longer one is larger: "9"
    // comes before "10". Equal lengths compare digit by digit.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier always ranks below an alphanumeric one.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

tl::expected<Semver, std::string> Semver::parse(std::string_view text) {
  auto invalid = [&] { return tl::make_unexpected(fmt::format("invalid version \"{}\"", text)); };
  std::string_view rest = text;
  // Build metadata is cut off first, so a hyphen inside it ("+build-5") is never taken for the
  // pre-release dash.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(plus + 1), '.'))
      if (!identifier(part)) return invalid();
    rest = rest.substr(0, plus);
  }
  Semver v;
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers must also pass number(), so "rc.01" is refused.
      if (!identifier(part) || (all_digits(part) && !number(part))) return invalid();
      v.pre_.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  // Worked example: "2.0.0-rc.1+build.5" leaves "2.0.0" here, with pre-release [rc, 1].
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return invalid();
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return invalid();
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  return v;
}

std::strong_ordering operator<=>(const Semver& a, const Semver& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (auto c = a.patch_ <=> b.patch_; c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre_.empty() || b.pre_.empty()) return a.pre_.empty() <=> b.pre_.empty();
  // This is reached only when both versions have pre-releases. In the line above, two empty lists
  // compare equal; otherwise true ranks above false, which puts the release last, so 1.0.0-rc.1 is
  // less than 1.0.0.
  const std::size_t n = std::min(a.pre_.size(), b.pre_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_[i], b.pre_[i]); c != 0) return c;
  // When the shorter list is a prefix of the longer one, the longer ranks higher: rc.1 comes
  // before rc.1.1.
  return a.pre_.size() <=> b.pre_.size();
}

}  // namespace tovana::app
