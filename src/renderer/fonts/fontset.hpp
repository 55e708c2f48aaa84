#pragma once
// The font set: the lettering families the application offers, each with its role, the target
// languages it serves and its font files ("faces"). Its file form is `index.json` (version 1) in
// the per-user font folder, a copy of the newest set fetched from the online service; the set
// compiled into the program (FontSet::builtin) is always available.
//
// A set is immutable once built and shared by reference (std::shared_ptr<const FontSet>).
// Family names compare with ASCII letters case-insensitive; language tags byte for byte.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

enum class Role : std::uint8_t { kDialogue, kNarration, kSfx };
enum class SetStyle : std::uint8_t { kNormal, kItalic };

// "dialogue", "narration", "sfx"; "normal", "italic".
std::string_view role_name(Role role);
std::string_view style_name(SetStyle style);

struct SetFace {
  std::string file;  // also its name in the font folder and on the service's font path
  std::uint16_t weight = 400;
  std::optional<std::array<std::uint16_t, 2>> weight_range;  // [min, max] of a variable face
  SetStyle style = SetStyle::kNormal;
  std::uint64_t bytes = 0;  // exact size of the file
  // The file's SHA-256 as 64 lower-case hexadecimal digits (null in the file form when absent).
  // A face without one cannot be downloaded: there is nothing to check the file against.
  std::optional<std::string> sha256;
  bool bundled = false;  // compiled into the program, never downloaded

  friend bool operator==(const SetFace&, const SetFace&) = default;
};

struct SetFamily {
  std::string family;
  Role role = Role::kDialogue;
  std::vector<std::string> languages;
  std::string license;  // descriptive only
  std::string source;   // descriptive only
  std::vector<SetFace> faces;

  // Bytes still to fetch: the sizes of the faces that are neither compiled in nor in `present`
  // (file names compared exactly).
  std::uint64_t download_bytes(const std::set<std::string, std::less<>>& present) const;

  friend bool operator==(const SetFamily&, const SetFamily&) = default;
};

class FontSet {
 public:
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t v = kVersion;
  std::vector<SetFamily> families;  // order matters: base face and fallback chain follow it

  // Reads `index.json` text and checks it: version 1, a dialogue family for exactly "en", every
  // compiled-in face one this program carries, every file a plain file name and every digest 64
  // lower-case hexadecimal digits or null. Unknown keys are ignored; a key given twice is an error.
  static expected<FontSet, Failure> parse(std::string_view text);

  // The set compiled into the program, built once on first use and kept for the whole run.
  static const std::shared_ptr<const FontSet>& builtin();

  // `index.json` of `folder`, parsed; none on any failure (missing, unreadable, invalid).
  static std::optional<FontSet> saved(const std::filesystem::path& folder);

  // Writes compact JSON to `index.json.partial` in `folder` (created if missing) and renames it
  // to `index.json`, so a failed write leaves the previous file as it was.
  expected<void, Failure> save(const std::filesystem::path& folder) const;

  // The compact JSON that save() writes.
  std::string to_json() const;

  // The first family with this name, ASCII letters compared without case.
  const SetFamily* family(std::string_view name) const;

  // The lettering family for a language: the first dialogue family that lists it, else the first
  // dialogue family that lists "en", else "Playpen Sans". No prefix or case matching.
  std::string base_face(std::string_view language) const;

  // The base face of the language ("en" when none), then every dialogue family with a
  // compiled-in face, in set order, each name once (ASCII case ignored).
  std::vector<std::string> fallback_chain(std::optional<std::string_view> language) const;

  friend bool operator==(const FontSet&, const FontSet&) = default;
};

// The default lettering family of a target language, from the built-in set, so that it does not
// change when the service's set does.
std::string font_for(std::string_view language);

// ASCII letters compared without case, other bytes exactly.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace tovana::renderer
