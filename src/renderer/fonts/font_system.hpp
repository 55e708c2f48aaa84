#pragma once
// The font collection of one font set: the set's faces (compiled in, or downloaded into the font
// folder) under the set's family names, the installed fonts adopted when a text asks for a family
// the set does not have, and the resolution of a font request into an ordered list of faces with
// the set's fallback chain behind the requested families.
//
// Not safe for concurrent use: the font service keeps it behind a mutex. The Font values it hands
// out are safe to use anywhere.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/fonts/font.hpp"
#include "renderer/fonts/fontset.hpp"
#include "renderer/fonts/installed_fonts.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

struct InstalledFace {
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::kNormal;
  friend bool operator==(const InstalledFace&, const InstalledFace&) = default;
};

struct InstalledFamily {
  std::string name;
  std::vector<std::string> languages;  // covered completely, in the order of the samples table
  std::vector<InstalledFace> faces;    // by style, then weight; no repeats
  friend bool operator==(const InstalledFamily&, const InstalledFamily&) = default;
};

// Every input of one resolution; the key of the resolution cache.
struct ResolveKey {
  std::vector<std::string> families;
  std::vector<std::string> fallback;
  std::vector<std::string> scripts;
  std::optional<std::string> language;
  FontStyle style = FontStyle::kNormal;
  float oblique_angle = 0;
  float width = 1.0f;
  std::uint16_t weight = 400;
  auto operator<=>(const ResolveKey&) const = default;
};

class FontSystem {
 public:
  // More entries than this and the resolution cache is emptied before the next is stored.
  static constexpr std::size_t kResolutionCacheLimit = 256;

  // Registers the set's faces: the compiled-in ones, and those found in `folder` whose size is
  // the set's. `installed` opens the computer's fonts on first need (fontconfig by default).
  static std::unique_ptr<FontSystem> with_set(std::shared_ptr<const FontSet> set,
                                              std::optional<std::filesystem::path> folder,
                                              InstalledFontsFactory installed = {});

  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  const std::shared_ptr<const FontSet>& set() const { return set_; }
  // File names of the set faces that are registered.
  const std::set<std::string, std::less<>>& registered_files() const { return registered_; }

  // Registers a downloaded file of the set. Fails when the set has no such file, the size is not
  // the set's, or the bytes hold no usable face.
  // The bytes are kept, not copied.
  expected<void, Failure> register_file(std::string_view file, std::vector<std::uint8_t> bytes);

  // Adopts the installed family of that name; true when it can now be resolved. A name of the
  // set's own families is never adopted: they always mean the set's faces.
  bool use_installed(std::string_view name);

  // The installed families other than the set's, with the languages they cover.
  std::vector<InstalledFamily> installed_families();

  // Fonts for the families asked for, then the fallback chain of the set for the language.
  expected<std::vector<Font>, Failure> resolve(const std::vector<std::string>& families,
                                               const FontAttributes& attributes,
                                               const std::vector<std::string>& scripts,
                                               std::optional<std::string_view> language);

  // The same with an explicit list of fallback families.
  expected<std::vector<Font>, Failure> resolve_with_fallback_families(
      const std::vector<std::string>& families, const std::vector<std::string>& fallback,
      const FontAttributes& attributes, const std::vector<std::string>& scripts,
      std::optional<std::string_view> language);

  // The font of exactly this family (normal, 400), or `no font found for family "X"`.
  expected<Font, Failure> query_family(std::string_view name);

  std::size_t resolution_cache_size() const { return cache_.size(); }

 private:
  struct Collection;
  FontSystem(std::shared_ptr<const FontSet> set, InstalledFontsFactory installed);

  // Registers the faces of `data` (only `only_index` when given) under `family`, or under the
  // names in the file when `family` is empty; returns how many were registered.
  std::size_t register_data(const std::shared_ptr<const FontData>& data,
                            std::optional<std::uint32_t> only_index, const std::string& family);
  bool set_family(std::string_view name) const;
  InstalledFonts& system();
  std::shared_ptr<const FontData> load_installed(const std::filesystem::path& path);

  std::shared_ptr<const FontSet> set_;
  std::unique_ptr<Collection> app_;
  InstalledFontsFactory installed_factory_;
  std::unique_ptr<InstalledFonts> system_;
  std::map<std::filesystem::path, std::weak_ptr<const FontData>> source_cache_;
  std::set<std::string, std::less<>> registered_;
  std::map<ResolveKey, std::vector<Font>> cache_;
  std::optional<std::vector<InstalledFamily>> installed_list_;
  std::set<std::string> adopted_;
};

}  // namespace tovana::renderer
