#pragma once
// The records of the font list that the application shows in its settings.

#include "renderer/fonts/font.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovana::renderer::types {

enum class FontSource : std::uint8_t {
  kBundled,     // every face compiled into the program
  kDownloaded,  // every face's file is in the font folder
  kAvailable,   // can be downloaded
  kComputer,    // installed on the computer and added by the user
};

struct FontMetadata {
  std::vector<std::string> scripts;
  std::vector<std::string> languages;
  std::vector<std::string> classifications;
  std::vector<std::string> use_cases;
  std::optional<std::string> primary_script;
  std::optional<std::string> category;
  friend bool operator==(const FontMetadata&, const FontMetadata&) = default;
};

struct FontFace {
  std::string name;
  std::uint16_t weight = 400;
  std::optional<std::array<std::uint16_t, 2>> weight_range;
  FontStyle style = FontStyle::kNormal;
  friend bool operator==(const FontFace&, const FontFace&) = default;
};

struct FontFamily {
  std::string name;
  std::vector<std::string> aliases;
  FontMetadata metadata;
  std::vector<FontSource> sources;
  std::vector<FontFace> faces;
  std::string role;  // "dialogue", "narration", "sfx"; empty for an installed family
  std::uint64_t download_bytes = 0;
  friend bool operator==(const FontFamily&, const FontFamily&) = default;
};

}  // namespace tovana::renderer::types
