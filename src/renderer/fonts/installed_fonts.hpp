#pragma once
// The fonts installed on the computer, as the font system sees them: family names, and the font
// files of one family found by exact name (ASCII case ignored). A lookup never substitutes a
// similar family for a missing one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

struct InstalledFont {
  std::filesystem::path path;
  std::uint32_t index = 0;  // the face within the file
};

class InstalledFonts {
 public:
  virtual ~InstalledFonts() = default;
  // Every family name, once per font that carries it, in no particular order.
  virtual std::vector<std::string> family_names() = 0;
  // The fonts of the family with exactly this name (ASCII letters compared without case); empty
  // when it is not installed.
  virtual std::vector<InstalledFont> family(std::string_view name) = 0;
};

// Fontconfig with the computer's configuration, or with the configuration file given (tests use
// one of their own so that the result does not depend on the machine).
std::unique_ptr<InstalledFonts> fontconfig_fonts(
    std::optional<std::filesystem::path> config_file = std::nullopt);

// Opens the installed fonts when the font system first needs them.
using InstalledFontsFactory = std::function<std::unique_ptr<InstalledFonts>()>;

}  // namespace tovana::renderer
