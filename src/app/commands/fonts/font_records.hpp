#pragma once
// The font records the interface receives, as JSON with their keys in a fixed order and every key
// present (an absent value is null), and the reading and cleaning of the font preferences it
// sends.
//
//   FontFamily       {name, aliases, metadata, sources, faces, role, download_bytes}
//   FontMetadata     {primary_script, scripts, languages, category, classifications, use_cases}
//   FontFace         {postscript_name, weight, weight_range, style}
//   FontRange        {minimum, maximum}
//   FontSource       "bundled" | "downloaded" | "available" | "computer"
//   InstalledFont    {name, languages}
//   FontPreferences  {added, defaults}     defaults keyed in ascending byte order
//   FontDownload     {family, file, received, total}

#include "pipeline/context/reader_settings.hpp"
#include "renderer/fonts/font_system.hpp"
#include "renderer/fonts/types.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::app::fonts {

using FontSettings = pipeline::stages::service::FontSettings;

// A family of the catalogue; download_bytes saturates at 4294967295.
nlohmann::ordered_json font_family_json(const renderer::types::FontFamily& family);
nlohmann::ordered_json installed_font_json(const renderer::InstalledFamily& family);
nlohmann::ordered_json font_preferences_json(const FontSettings& settings);
nlohmann::ordered_json font_download_json(const std::string& family, const std::string& file,
                                          std::uint32_t received, std::uint32_t total);

// The preferences the interface sent, both keys required and typed; the error is the JSON
// reader's message ("missing field `added`").
tl::expected<FontSettings, std::string> read_font_preferences(const nlohmann::ordered_json& value);

// What is kept of the preferences sent. `added`: each name trimmed of white space, blank names
// and names already kept (ASCII case aside) dropped, first appearance first. `defaults`: only the
// entries keyed by a target-language tag (exactly) whose family name is not blank, kept untrimmed.
FontSettings clean_font_preferences(FontSettings sent);

}  // namespace tovana::app::fonts
