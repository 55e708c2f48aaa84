#pragma once
// The user's processing preferences as kept in `settings.json`: a compact JSON object with every
// key present ("keep_sound_effects", "concurrency", "default_model", "fonts"). Every key is
// optional when read and unknown keys are ignored; a key given twice, a value of the wrong type
// or text that is not JSON makes the whole file unusable.

#include "pipeline/run/stage.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service {

// The user's font choices. Not an aggregate: it is handed into coroutines.
struct FontSettings {
  FontSettings() = default;
  FontSettings(std::vector<std::string> added, std::map<std::string, std::string> defaults)
      : added(std::move(added)), defaults(std::move(defaults)) {}

  // Families the user added, in the interface's order.
  std::vector<std::string> added;
  // Language key to the family that letters it.
  std::map<std::string, std::string> defaults;

  friend bool operator==(const FontSettings&, const FontSettings&) = default;
};

struct SavedSettings {
  SavedSettings() = default;

  bool keep_sound_effects = false;
  std::uint64_t concurrency = 5;
  std::optional<std::string> default_model;
  FontSettings fonts;

  friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

Read<SavedSettings> read_saved_settings(std::string_view text);
// Compact, every key present, "defaults" sorted by key.
std::string write_saved_settings(const SavedSettings& settings);

}  // namespace tovana::pipeline::stages::service
