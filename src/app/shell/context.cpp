#include "app/shell/context.hpp"

#include "app/host/embedded_assets.hpp"
#include "app/interface/identity.hpp"
#include "base/panic.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace tovana::app {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release without leading zeros.
bool identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (numeric_rule && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (!identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Context generate_context() {
  Context context;
  auto version = parse_semantic_version(kVersion);
  if (!version) base::panic(fmt::format("the program's version {} does not parse", kVersion));
  context.package = PackageInfo{.product_name = "Tovana",
                                .version = *std::move(version),
                                .description = std::string(kAbout),
                                .package_name = std::string(kCommandName),
                                .identifier = std::string(kAppIdentifier)};
  context.windows.push_back(WindowConfig{.label = "main",
                                         .url = "index.html",
                                         .title = "Tovana",
                                         .width = 1280,
                                         .height = 800,
                                         .min_width = 900,
                                         .min_height = 600});
  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  for (const char* resource : {"models/detector.onnx", "models/detector-comic.onnx",
                               "LICENSE-MIT", "LICENSE-APACHE"}) {
    context.bundle.resources.emplace_back(resource, resource);
  }
  context.assets = embedded_assets();
  for (std::string_view call : kInterfacePluginCalls)
    context.permissions.grant(std::string(call), "main");
  return context;
}

}  // namespace tovana::app
