/*
 * Answers installed-font queries through fontconfig. fontconfig_fonts loads either the machine's
 * configuration or a given file under a process-wide mutex, and hands the resulting FcConfig to a
 * Fontconfig object that owns it. Both queries go through each_font, which lists fonts with only
 * their family, file and index, and visits each listed pattern. family() then keeps the fonts
 * whose family name matches exactly and sorts them. A failed configuration load leaves the object
 * with a null config, and every query then returns an empty list.
 */
#include "renderer/fonts/installed_fonts.hpp"

#include "renderer/fonts/fontset.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>

namespace tovana::renderer {
namespace {

// Fontconfig's own initialisation is not thread-safe.
std::mutex& fontconfig_mutex() {
  // A function-local static exists from its first use, whatever the order of static
  // initialisation. Both config loading and FcFontList take this one mutex.
  static std::mutex m;
  return m;
}

class Fontconfig final : public InstalledFonts {
 public:
  explicit Fontconfig(FcConfig* config) : config_(config) {}
  ~Fontconfig() override {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }

  std::vector<std::string> family_names() override {
    std::vector<std::string> names;
    // A null pattern lists every font. Only the first family name of each font is taken, so a name
    // repeats once for each font that carries it.
    each_font(nullptr, [&](FcPattern* font) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch)
        names.emplace_back(reinterpret_cast<const char*>(family));
    });
    return names;
  }

  // Lists with a family pattern and keeps only the fonts one of whose family names equals the
  // name: matching (FcFontMatch) would hand back some other family for one that is missing.
  std::vector<InstalledFont> family(std::string_view name) override {
    std::vector<InstalledFont> out;
    std::string n(name);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(n.c_str()));
    each_font(pattern, [&](FcPattern* font) {
      bool named = false;
      FcChar8* family = nullptr;
      // A font may carry several family names, and it is kept when any one of them matches.
      for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i)
        named = named || ascii_iequal(reinterpret_cast<const char*>(family), name);
      FcChar8* file = nullptr;
      int index = 0;
      // A font that matches but has no file path is dropped as well.
      if (!named || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return;
      // The index stays 0 when the pattern has none. Only its low 16 bits are kept below, so
      // 0x10002 becomes 2.
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      out.push_back(
          {reinterpret_cast<const char*>(file), static_cast<std::uint32_t>(index & 0xFFFF)});
    });
    FcPatternDestroy(pattern);
    // Sorting by path, then by index, keeps the result independent of the order fontconfig lists
    // fonts in.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.path, a.index) < std::tie(b.path, b.index);
    });
    return out;
  }

 private:
  template <class F>
  void each_font(FcPattern* pattern, F&& visit) {
    if (config_ == nullptr) return;
    // A temporary empty pattern stands in for a null one and is destroyed here. A caller's pattern
    // stays the caller's to destroy.
    FcPattern* all = pattern != nullptr ? pattern : FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, nullptr);
    FcFontSet* set;
    {
      std::lock_guard lock(fontconfig_mutex());
      set = FcFontList(config_, all, objects);
    }
    FcObjectSetDestroy(objects);
    if (pattern == nullptr) FcPatternDestroy(all);
    // Listing fails when fontconfig returns no set, and then nothing is visited.
    if (set == nullptr) return;
    for (int i = 0; i < set->nfont; ++i)
      visit(set->fonts[i]);
    FcFontSetDestroy(set);
  }

  FcConfig* config_;
};

}  // namespace

std::unique_ptr<InstalledFonts> fontconfig_fonts(std::optional<std::filesystem::path> config_file) {
  std::lock_guard lock(fontconfig_mutex());
  FcConfig* config = nullptr;
  if (config_file) {
    config = FcConfigCreate();
    if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(config_file->c_str()),
                              FcTrue) ||
        !FcConfigBuildFonts(config)) {
      FcConfigDestroy(config);
      config = nullptr;
    }
  } else {
    config = FcInitLoadConfigAndFonts();
  }
  // The object is returned even when loading failed, so callers always get an InstalledFonts that
  // may simply list nothing.
  return std::make_unique<Fontconfig>(config);
}

}  // namespace tovana::renderer
