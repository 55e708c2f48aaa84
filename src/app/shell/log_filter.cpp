/*
 * Parses directive text into an ordered list of target prefixes paired with an optional level, and
 * decides whether an event at a level and target passes. The constructor seeds an info directive
 * for every target, from_environment appends the environment's directives and then a warn
 * directive for the inference target, and enabled picks the covering directive with the longest
 * target, with the later one winning ties.
 */
#include "app/shell/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tovana::app {
namespace {

using runtime::trace::Level;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the text is a level; `out` is the level, or none for "off".
bool parse_level(std::string_view text, std::optional<Level>& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {{"trace", Level::kTrace},
                                                                   {"debug", Level::kDebug},
                                                                   {"info", Level::kInfo},
                                                                   {"warn", Level::kWarn},
                                                                   {"error", Level::kError}};
  // Level names are matched without regard to case, so "WARN" and "Warn" both parse.
  auto l = lower(text);
  if (l == "off") {
    out.reset();
    return true;
  }
  for (const auto& [name, level] : kLevels) {
    if (l == name) {
      out = level;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// Whether `prefix` names `target` or a target above it, at a "::" boundary.
bool covers(std::string_view prefix, std::string_view target) {
  // The empty prefix, used for bare levels, covers every target.
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // "tovana::app" covers "tovana::app::app" but not "tovana::apps".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

LogFilter::LogFilter() {
  directives_.push_back({"", Level::kInfo});
}

LogFilter LogFilter::from_environment(std::optional<std::string_view> environment) {
  LogFilter filter;
  if (environment) filter.add_directives(*environment);
  // Appended last, it beats an environment directive for exactly this target, whose length is the
  // same, while a longer one such as "onnxruntime::x=debug" still wins for that subtarget.
  filter.directives_.push_back({std::string(kInferenceTarget), Level::kWarn});
  return filter;
}

void LogFilter::add_directives(std::string_view text) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // A trailing or doubled comma leaves an empty part, which is skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      // A bare level goes in with an empty target, so it overrides the info default and any
      // earlier bare level.
      if (parse_level(part, level)) directives_.push_back({"", level});
      continue;
    }
    auto target = trim(part.substr(0, eq));
    // "=debug" fails valid_target and "app=loud" fails parse_level; both are skipped.
    if (!parse_level(trim(part.substr(eq + 1)), level) || !valid_target(target)) continue;
    directives_.push_back({std::string(target), level});
  }
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // Using ">=" lets the later of two equal-length targets win. With "", "tovana" and
    // "tovana::app" all present, "tovana::app::x" takes the "tovana::app" level.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // A winning "off" directive disables every level for that target.
  if (!best || !best->level) return false;
  return level >= *best->level;
}

}  // namespace tovana::app
