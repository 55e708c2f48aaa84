/*
 * Converts renderer font records and font settings into ordered JSON for the interface, and reads
 * and cleans the preferences the interface sends back. Enums become fixed lowercase names, absent
 * optional texts become null, and lists become JSON arrays even when empty, so every record
 * carries every key. Reading checks the shape before copying anything and returns the first
 * problem as a message. Cleaning is a separate step that normalises already-parsed settings, and
 * set_font_preferences runs it after reading.
 */
#include "app/commands/fonts/font_records.hpp"

#include "app/interface/command_types.hpp"
#include "app/interface/registry.hpp"
#include "app/project/project_settings.hpp"
#include "base/utf8.hpp"
#include "pipeline/run/json_read.hpp"
#include "renderer/fonts/fontset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovana::app::fonts {
namespace {

using Json = nlohmann::ordered_json;
using pipeline::json_read::found;
using renderer::FontStyle;
using renderer::types::FontSource;

// The final return covers a value outside the four enumerators, such as a cast integer, and
// reports it as "available".
std::string_view source_name(FontSource source) {
  switch (source) {
    case FontSource::kBundled:
      return "bundled";
    case FontSource::kDownloaded:
      return "downloaded";
    case FontSource::kAvailable:
      return "available";
    case FontSource::kComputer:
      return "computer";
  }
  return "available";
}

// As with sources, a value outside the three enumerators falls through and is reported as
// "normal".
std::string_view style_name(FontStyle style) {
  switch (style) {
    case FontStyle::kNormal:
      return "normal";
    case FontStyle::kItalic:
      return "italic";
    case FontStyle::kOblique:
      return "oblique";
  }
  return "normal";
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& item : list)
    out.push_back(item);
  return out;
}

// When weight_range is present, its two elements become minimum ([0]) and maximum ([1]); otherwise
// the key holds null.
Json face_json(const renderer::types::FontFace& face) {
  Json range = nullptr;
  if (face.weight_range)
    range = Json{{"minimum", (*face.weight_range)[0]}, {"maximum", (*face.weight_range)[1]}};
  return Json{{"postscript_name", face.name},
              {"weight", face.weight},
              {"weight_range", std::move(range)},
              {"style", style_name(face.style)}};
}

// Text made only of white space counts as blank, and so does the empty text.
bool blank(std::string_view text) {
  return base::trim_white_space(text).empty();
}

}  // namespace

Json font_family_json(const renderer::types::FontFamily& family) {
  const auto& m = family.metadata;
  Json metadata{{"primary_script", optional_text(m.primary_script)},
                {"scripts", strings(m.scripts)},
                {"languages", strings(m.languages)},
                {"category", optional_text(m.category)},
                {"classifications", strings(m.classifications)},
                {"use_cases", strings(m.use_cases)}};
  Json sources = Json::array();
  for (FontSource source : family.sources)
    sources.push_back(source_name(source));
  Json faces = Json::array();
  for (const auto& face : family.faces)
    faces.push_back(face_json(face));
  // The byte count is clamped to the largest 32-bit value: 5000000000 is written as 4294967295,
  // while 12345 passes through unchanged.
  const std::uint64_t bytes = std::min<std::uint64_t>(
      family.download_bytes, std::numeric_limits<std::uint32_t>::max());
  return Json{{"name", family.name},
              {"aliases", strings(family.aliases)},
              {"metadata", std::move(metadata)},
              {"sources", std::move(sources)},
              {"faces", std::move(faces)},
              {"role", family.role},
              {"download_bytes", bytes}};
}

Json installed_font_json(const renderer::InstalledFamily& family) {
  return Json{{"name", family.name}, {"languages", strings(family.languages)}};
}

// Each language in the defaults becomes a key of the object, with its family name as the value, in
// the order the settings map iterates.
Json font_preferences_json(const FontSettings& settings) {
  Json defaults = Json::object();
  for (const auto& [language, family] : settings.defaults)
    defaults[language] = family;
  return Json{{"added", strings(settings.added)}, {"defaults", std::move(defaults)}};
}

Json font_download_json(const std::string& family, const std::string& file,
                        std::uint32_t received, std::uint32_t total) {
  return Json{{"family", family}, {"file", file}, {"received", received}, {"total", total}};
}

tl::expected<FontSettings, std::string> read_font_preferences(const Json& value) {
  // Any non-object value, including null or an array, is rejected with a message built from
  // found(), which describes what was received.
  if (!value.is_object()) {
    return tl::make_unexpected(
        fmt::format("invalid type: {}, expected struct FontPreferences", found(value)));
  }
  FontSettings out;
  // Both keys are checked for presence before either is type-checked, so an object missing both
  // reports `added` first.
  for (const char* key : {"added", "defaults"}) {
    if (!value.contains(key)) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  }
  // check_argument answers the mismatch message when `added` is not a list of strings; in that
  // case no name has been copied yet.
  if (auto e = check_argument(value.at("added"), list(string()))) return tl::make_unexpected(*e);
  for (const auto& name : value.at("added"))
    out.added.push_back(name.get<std::string>());
  const Json& defaults = value.at("defaults");
  if (!defaults.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected a map", found(defaults)));
  // Entries are checked one at a time, and the first family that is not a string stops the reading
  // with its message; no partial settings are returned.
  for (const auto& [language, family] : defaults.items()) {
    if (auto e = check_argument(family, string())) return tl::make_unexpected(*e);
    out.defaults.emplace(language, family.get<std::string>());
  }
  return out;
}

// For example, added [" Inter ", "inter", "", "Noto"] becomes ["Inter", "Noto"]: each name is
// trimmed before it is compared, the blank name is skipped, and the later case variant is dropped.
FontSettings clean_font_preferences(FontSettings sent) {
  FontSettings out;
  for (const auto& name : sent.added) {
    std::string trimmed(base::trim_white_space(name));
    if (trimmed.empty()) continue;
    // The comparison is a linear scan of the names already kept, so the cost grows with the square
    // of the list's length.
    const bool seen = std::any_of(out.added.begin(), out.added.end(), [&](const std::string& kept) {
      return renderer::ascii_iequal(kept, trimmed);
    });
    if (!seen) out.added.push_back(std::move(trimmed));
  }
  // `sent` is taken by value so family names can be moved out. A language key must equal a tag in
  // kTargetLanguages byte for byte, so a key such as " en" or a different case is dropped.
  for (auto& [language, family] : sent.defaults) {
    const bool target = std::find(kTargetLanguages.begin(), kTargetLanguages.end(), language) !=
                        kTargetLanguages.end();
    if (target && !blank(family)) out.defaults.emplace(language, std::move(family));
  }
  return out;
}

}  // namespace tovana::app::fonts
