/*
 * Keeps the app's collection of faces and answers font requests from it. Faces enter in three
 * ways: from the font set at construction, with bundled faces from compiled data and the others
 * read from a folder and checked against the set's byte size; through register_file; and from
 * installed families adopted when first asked for. resolve builds a key from the request and
 * answers from cache_ when it can. Otherwise it adopts installed families the set lacks, queries
 * the collection for the asked families and then the fallback chain, and opens one Font per
 * distinct face. register_file and use_installed clear cache_ after adding faces.
 */
#include "renderer/fonts/font_system.hpp"

#include "base/utf8.hpp"

#include "renderer/fonts/compiled_faces.hpp"

#include <fmt/format.h>
#include <hb-ot.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <tuple>

namespace tovana::renderer {
namespace {

constexpr float kDefaultObliqueAngle = 14.0f;

// Full Unicode lowercasing through ICU, used for the keys of adopted_ and to order installed
// names.
std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // Opened at the end so that tellg gives the file size; a failed open or a negative position
  // yields no bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto size = in.tellg();
  if (size < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

// The form of a language tag: 2 to 63 bytes of "-"-separated ASCII letters and digits.
bool valid_language_tag(std::string_view tag) {
  // A leading or trailing hyphen fails here, so the loop never reads before tag[0] and only has to
  // reject two hyphens in a row: "zh-Hant" passes, "zh--Hant" fails.
  if (tag.size() < 2 || tag.size() > 63 || tag.front() == '-' || tag.back() == '-') return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && tag[i - 1] != '-')) return false;
  }
  return true;
}

bool contains_iequal(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& n) { return ascii_iequal(n, name); });
}

// Coverage samples of the target languages, in the order the installed list reports them.
struct Sample {
  const char* language;
  const char* characters;
};
#define TOVANA_EN "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
// A face must map every character of a sample for its family to report that language; this order
// is the order of the reported languages.
const Sample kSamples[] = {
    {"en", TOVANA_EN},
    {"zh-Hans", "这个们说国时对发来还没后爱乐书"},
    {"zh-Hant", "這個們說國時對發來還沒後愛樂書"},
    {"ko", "가나다라마바사아자차카타파하한국어는을를"},
    {"es-419", TOVANA_EN "ÁÉÍÓÚÜÑáéíóúüñ¿¡"},
    {"pt-BR", TOVANA_EN "ÁÂÃÀÇÉÊÍÓÔÕÚáâãàçéêíóôõú"},
    {"fr", TOVANA_EN "ÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸàâæçéèêëîïôœùûüÿ«»"},
    {"it", TOVANA_EN "ÀÈÉÌÍÎÒÓÙÚàèéìíîòóùú"},
    {"de", TOVANA_EN "ÄÖÜäöüß"},
    {"id", TOVANA_EN},
    {"ja", "あいうえおかきくけこアイウエオカキクケコ"},
};
#undef TOVANA_EN

bool maps_all(hb_font_t* font, std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT gives a negative code point for malformed UTF-8, which counts as unmapped, as does
    // any character without a nominal glyph.
    U8_NEXT(s, i, n, c);
    hb_codepoint_t glyph;
    if (c < 0 || !hb_font_get_nominal_glyph(font, static_cast<hb_codepoint_t>(c), &glyph))
      return false;
  }
  return true;
}

hb_blob_t* blob_of(const std::shared_ptr<const FontData>& data) {
  auto bytes = data->bytes();
  // The collection's entries keep the data alive for as long as these faces are used.
  return hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                        nullptr);
}

// What the parser says about one face, as the collection scores it.
struct FaceTraits {
  std::string family;  // typographic family name, else the legacy family name
  std::uint16_t weight = 400;
  // The range of a variable weight axis; any weight inside it matches exactly.
  std::optional<std::pair<float, float>> weight_axis;
  FontStyle style = FontStyle::kNormal;
  float width = 1.0f;
};

std::string read_name(hb_face_t* face, hb_ot_name_id_t id) {
  // The English name first, then a name in any language; the 256-byte buffer bounds the result,
  // and a name found in neither gives an empty string.
  unsigned size = 256;
  std::string s(size, '\0');
  unsigned got = hb_ot_name_get_utf8(face, id, hb_language_from_string("en", -1), &size, s.data());
  if (got == 0) {
    size = 256;
    got = hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &size, s.data());
  }
  s.resize(size);
  return got == 0 ? std::string() : s;
}

std::optional<FaceTraits> read_traits(hb_face_t* face) {
  // A face with no glyphs is left out of the collection and of installed listings.
  if (hb_face_get_glyph_count(face) == 0) return std::nullopt;
  hb_font_t* font = hb_font_create(face);
  FaceTraits t;
  t.family = read_name(face, HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY);
  if (t.family.empty()) t.family = read_name(face, HB_OT_NAME_ID_FONT_FAMILY);
  t.weight = static_cast<std::uint16_t>(
      std::clamp(std::lround(hb_style_get_value(font, HB_STYLE_TAG_WEIGHT)), 1L, 65535L));
  // Italic wins over a nonzero slant; a face with neither counts as normal.
  if (hb_style_get_value(font, HB_STYLE_TAG_ITALIC) > 0.5f) {
    t.style = FontStyle::kItalic;
  } else if (hb_style_get_value(font, HB_STYLE_TAG_SLANT_ANGLE) != 0.0f) {
    t.style = FontStyle::kOblique;
  }
  // The parser gives a percentage, so 75 becomes 0.75, the scale of FontAttributes::width.
  t.width = hb_style_get_value(font, HB_STYLE_TAG_WIDTH) / 100.0f;
  hb_ot_var_axis_info_t axis;
  if (hb_ot_var_find_axis_info(face, HB_TAG('w', 'g', 'h', 't'), &axis))
    t.weight_axis = std::pair<float, float>{axis.min_value, axis.max_value};
  hb_font_destroy(font);
  return t;
}

}  // namespace

// The app collection: faces registered under family names, and the query that picks the best
// face of each listed family for the asked attributes, with the synthesis that gets closer.
struct FontSystem::Collection {
  struct Entry {
    std::shared_ptr<const FontData> data;
    std::uint32_t index;
    FaceTraits traits;
  };
  struct Match {
    // Points into entries, so it is valid only until entries next grows.
    const Entry* entry;
    Synthesis synthesis;
  };
  std::vector<Entry> entries;

  std::vector<Match> query(const std::vector<std::string>& families,
                           const FontAttributes& want) const {
    // One match per listed family that has any entry, in the order of families; a name listed
    // twice yields the same entry twice. Among equal scores the first registered entry stays,
    // since only a strictly lower score replaces it.
    std::vector<Match> out;
    for (const auto& name : families) {
      const Entry* best = nullptr;
      std::tuple<int, float, int, float> best_score;
      for (const auto& e : entries) {
        if (!ascii_iequal(e.traits.family, name)) continue;
        auto s = score(e.traits, want);
        if (best == nullptr || s < best_score) {
          best = &e;
          best_score = s;
        }
      }
      if (best != nullptr) out.push_back({best, synthesis(best->traits, want)});
    }
    return out;
  }

  // Lower is better: style first, then width, then weight in the order the CSS matching rules
  // prefer (for 400 and 500 the weights up to 500 first, for light weights lighter first, for
  // bold heavier first).
  static std::tuple<int, float, int, float> score(const FaceTraits& t, const FontAttributes& want) {
    // A wanted italic prefers italic, then oblique, then normal; a wanted oblique prefers oblique,
    // then italic; a wanted normal prefers normal, then oblique.
    static constexpr int kStyleOrder[3][3] = {{0, 2, 1}, {2, 0, 1}, {2, 1, 0}};  // [wanted][face]
    int style = kStyleOrder[static_cast<int>(want.style)][static_cast<int>(t.style)];
    float width = std::fabs(t.width - want.width);
    float w = static_cast<float>(want.weight);
    float lo = t.weight, hi = t.weight;
    if (t.weight_axis) std::tie(lo, hi) = *t.weight_axis;
    // Tuples compare element by element, so style decides before width, and width before weight.
    if (w >= lo && w <= hi) return {style, width, 0, 0.0f};
    float nearest = w < lo ? lo : hi;
    int tier;
    if (w >= 400 && w <= 500) {
      // For a wanted 450: a face at 480 is tier 1, one at 300 is tier 2 at distance 150, one at
      // 700 is tier 3, so 480 beats 300, which beats 700.
      tier = (nearest > w && nearest <= 500) ? 1 : (nearest < w ? 2 : 3);
    } else if (w < 400) {
      tier = nearest < w ? 1 : 2;
    } else {
      // For a wanted 700, a face at 800 is tier 1 and one at 600 tier 2; for light weights the
      // rule is mirrored.
      tier = nearest > w ? 1 : 2;
    }
    return {style, width, tier, std::fabs(nearest - w)};
  }

  static Synthesis synthesis(const FaceTraits& t, const FontAttributes& want) {
    Synthesis s;
    float effective = t.weight;
    if (t.weight_axis) {
      // A variable face runs at the wanted weight clamped into its axis, which becomes its
      // effective weight.
      effective =
          std::clamp(static_cast<float>(want.weight), t.weight_axis->first, t.weight_axis->second);
      s.variations.push_back({HB_TAG('w', 'g', 'h', 't'), effective});
    }
    // A wanted 700 on an axis of 100 to 500 runs at 500 and is emboldened; a face reaching 600 is
    // not.
    s.embolden = want.weight >= 600 && effective < 600;
    // Only an upright face is skewed; an italic face given for an oblique request is not.
    s.skew = want.style != FontStyle::kNormal && t.style == FontStyle::kNormal;
    return s;
  }
};

FontSystem::FontSystem(std::shared_ptr<const FontSet> set, InstalledFontsFactory installed)
    : set_(std::move(set)),
      app_(std::make_unique<Collection>()),
      installed_factory_(std::move(installed)) {
  // The factory itself runs only when system() is first called.
  if (!installed_factory_) installed_factory_ = [] { return fontconfig_fonts(); };
}

FontSystem::~FontSystem() = default;

std::unique_ptr<FontSystem> FontSystem::with_set(std::shared_ptr<const FontSet> set,
                                                 std::optional<std::filesystem::path> folder,
                                                 InstalledFontsFactory installed) {
  std::unique_ptr<FontSystem> system(new FontSystem(std::move(set), std::move(installed)));
  for (const auto& family : system->set_->families) {
    for (const auto& face : family.faces) {
      std::shared_ptr<const FontData> data;
      std::optional<std::uint32_t> index;
      if (face.bundled) {
        const CompiledFace* compiled = compiled_face(face.file);
        if (compiled == nullptr) continue;
        // Static, so every FontSystem in the process shares one FontData per compiled face,
        // keeping its identity the same across systems; the mutex guards the map.
        static std::mutex compiled_mutex;
        static std::map<const CompiledFace*, std::shared_ptr<const FontData>> compiled_data;
        {
          std::lock_guard lock(compiled_mutex);
          auto& d = compiled_data[compiled];
          if (!d) d = FontData::borrowed(compiled->bytes);
          data = d;
        }
        index = compiled->face_index;
      } else {
        if (!folder) continue;
        auto bytes = read_file(*folder / face.file);
        // A disk file is used only when its size equals what the set records; a missing folder or
        // file skips the face.
        if (!bytes || bytes->size() != face.bytes) continue;
        data = FontData::owned(std::move(*bytes));
      }
      if (system->register_data(data, index, family.family) > 0)
        system->registered_.insert(face.file);
    }
  }
  return system;
}

std::size_t FontSystem::register_data(const std::shared_ptr<const FontData>& data,
                                      std::optional<std::uint32_t> only_index,
                                      const std::string& family) {
  hb_blob_t* blob = blob_of(data);
  // Every face of a collection file is parsed unless only_index picks one.
  unsigned count = hb_face_count(blob);
  std::size_t added = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (only_index && *only_index != i) continue;
    hb_face_t* face = hb_face_create(blob, i);
    auto traits = read_traits(face);
    hb_face_destroy(face);
    if (!traits) continue;
    // A non-empty name replaces the parsed one, so set faces are found under the set's name;
    // installed faces pass an empty name and keep their own.
    if (!family.empty()) traits->family = family;
    app_->entries.push_back({data, i, std::move(*traits)});
    ++added;
  }
  hb_blob_destroy(blob);
  return added;
}

bool FontSystem::set_family(std::string_view name) const {
  return set_->family(name) != nullptr;
}

expected<void, Failure> FontSystem::register_file(std::string_view file,
                                                  std::vector<std::uint8_t> bytes) {
  const SetFamily* owner = nullptr;
  const SetFace* face = nullptr;
  for (const auto& f : set_->families) {
    for (const auto& sf : f.faces) {
      if (sf.file == file) {
        owner = &f;
        face = &sf;
        break;
      }
    }
    if (face != nullptr) break;
  }
  if (face == nullptr)
    return make_unexpected(Failure(fmt::format("{} is not a font of Tovana's set", file)));
  if (bytes.size() != face->bytes)
    return make_unexpected(
        Failure(fmt::format("{} is {} bytes, the set says {}", file, bytes.size(), face->bytes)));
  auto data = FontData::owned(std::move(bytes));
  if (register_data(data, std::nullopt, owner->family) == 0)
    return make_unexpected(Failure(fmt::format("{} holds no usable face", file)));
  registered_.insert(std::string(file));
  // Cached resolutions were made without these faces.
  cache_.clear();
  return {};
}

InstalledFonts& FontSystem::system() {
  if (!system_) system_ = installed_factory_();
  return *system_;
}

std::shared_ptr<const FontData> FontSystem::load_installed(const std::filesystem::path& path) {
  // source_cache_ holds weak references: while any entry still holds a path's data, the same data
  // comes back, so identity-based duplicate checks treat it as one file.
  if (auto it = source_cache_.find(path); it != source_cache_.end())
    if (auto live = it->second.lock()) return live;
  auto bytes = read_file(path);
  if (!bytes || bytes->empty()) return nullptr;
  auto data = FontData::owned(std::move(*bytes));
  source_cache_[path] = data;
  return data;
}

bool FontSystem::use_installed(std::string_view name) {
  std::string lower = unicode_lower(name);
  // Names are remembered lowercased, so a family is adopted once whatever its case; a family of
  // the set is never taken from the computer.
  if (adopted_.contains(lower)) return true;
  if (set_family(name)) return false;
  auto fonts = system().family(name);
  if (fonts.empty()) return false;
  // The installed list may give the same file and face more than once; each pair of data and index
  // is registered once.
  std::set<std::pair<const void*, std::uint32_t>> done;
  std::size_t added = 0;
  for (const auto& font : fonts) {
    auto data = load_installed(font.path);
    if (!data || !done.insert({data->identity(), font.index}).second) continue;
    // Installed faces keep their own names, so queries find them only when the file's family name
    // matches the asked one, ignoring ASCII case.
    added += register_data(data, font.index, std::string());
  }
  // Nothing is remembered on failure, so the next request for this name tries again.
  if (added == 0) return false;
  adopted_.insert(lower);
  cache_.clear();
  return true;
}

std::vector<InstalledFamily> FontSystem::installed_families() {
  // Computed once and copied thereafter, so fonts installed later do not appear.
  if (installed_list_) return *installed_list_;
  auto names = system().family_names();
  // Hidden families (a leading ".") and names of nothing but white space are never offered.
  std::erase_if(names, [](const std::string& name) {
    return name.starts_with('.') || base::trim_white_space(name).empty();
  });
  // The stable sort puts names that lower alike side by side, so std::unique drops the later of
  // names differing only in ASCII case.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return unicode_lower(a) < unicode_lower(b);
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const auto& a, const auto& b) { return ascii_iequal(a, b); }),
              names.end());
  std::vector<InstalledFamily> list;
  for (const auto& name : names) {
    if (set_family(name)) continue;
    auto fonts = system().family(name);
    if (fonts.empty()) continue;
    auto first = load_installed(fonts.front().path);
    if (!first) continue;
    InstalledFamily family{name, {}, {}};
    for (std::size_t i = 0; i < fonts.size(); ++i) {
      auto data = i == 0 ? first : load_installed(fonts[i].path);
      if (!data) continue;
      hb_blob_t* blob = blob_of(data);
      hb_face_t* face = hb_face_create(blob, fonts[i].index);
      // The face keeps its own reference to the blob, so ours can go at once.
      hb_blob_destroy(blob);
      // Languages come from the family's first font alone; the others add only weight and style.
      if (i == 0) {
        hb_font_t* font = hb_font_create(face);
        for (const auto& sample : kSamples)
          if (hb_face_get_glyph_count(face) > 0 && maps_all(font, sample.characters))
            family.languages.emplace_back(sample.language);
        hb_font_destroy(font);
      }
      if (auto traits = read_traits(face)) family.faces.push_back({traits->weight, traits->style});
      hb_face_destroy(face);
    }
    std::stable_sort(family.faces.begin(), family.faces.end(),
                     [](const InstalledFace& a, const InstalledFace& b) {
                       return std::tie(a.style, a.weight) < std::tie(b.style, b.weight);
                     });
    family.faces.erase(std::unique(family.faces.begin(), family.faces.end()), family.faces.end());
    list.push_back(std::move(family));
  }
  installed_list_ = list;
  return list;
}

expected<std::vector<Font>, Failure> FontSystem::resolve(const std::vector<std::string>& families,
                                                         const FontAttributes& attributes,
                                                         const std::vector<std::string>& scripts,
                                                         std::optional<std::string_view> language) {
  return resolve_with_fallback_families(families, set_->fallback_chain(language), attributes,
                                        scripts, language);
}

expected<std::vector<Font>, Failure> FontSystem::resolve_with_fallback_families(
    const std::vector<std::string>& families, const std::vector<std::string>& fallback,
    const FontAttributes& attributes, const std::vector<std::string>& scripts,
    std::optional<std::string_view> language) {
  ResolveKey key;
  key.families = families;
  key.fallback = fallback;
  // No scripts counts as Latin, and an ill-formed language tag leaves the key without a language.
  key.scripts = scripts.empty() ? std::vector<std::string>{"Latn"} : scripts;
  if (language && valid_language_tag(*language)) key.language = std::string(*language);
  key.style = attributes.style;
  // The angle enters the key only for oblique requests, at 14 when none is given, so normal and
  // italic requests never differ by an unused angle.
  key.oblique_angle = attributes.style == FontStyle::kOblique
                          ? attributes.oblique_angle.value_or(kDefaultObliqueAngle)
                          : 0;
  key.width = attributes.width;
  key.weight = attributes.weight;
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  for (const auto& name : families)
    if (!set_family(name)) use_installed(name);

  std::vector<std::string> rest;
  for (const auto& name : fallback)
    if (!contains_iequal(families, name)) rest.push_back(name);

  // The requested families, then the rest of the chain. The collection keeps no fallback lists
  // of its own, so the script and locale of a text choose nothing here: a query for each of the
  // text's scripts would ask for the same families again and find only faces already listed.
  std::vector<Collection::Match> matches;
  if (!families.empty()) matches = app_->query(families, attributes);
  if (!rest.empty()) {
    auto more = app_->query(rest, attributes);
    matches.insert(matches.end(), more.begin(), more.end());
  }
  std::vector<Font> result;
  std::set<std::pair<const void*, std::uint32_t>> seen;
  for (auto& m : matches) {
    // A face met twice, from a repeated name or from both lists, is opened once, at its first
    // position.
    if (!seen.insert({m.entry->data->identity(), m.entry->index}).second) continue;
    const FaceTraits& t = m.entry->traits;
    auto font = Font::open(m.entry->data, m.entry->index, t.family, t.weight, t.style, t.width,
                           std::move(m.synthesis));
    // One face that fails to open fails the whole resolution, and nothing is cached.
    if (!font) return make_unexpected(std::move(font).error());
    result.push_back(std::move(*font));
  }
  if (result.empty()) return make_unexpected(Failure("none of Tovana's fonts is on this computer"));
  // At the limit the whole cache is emptied, not trimmed.
  if (cache_.size() >= kResolutionCacheLimit) cache_.clear();
  cache_.emplace(std::move(key), result);
  return result;
}

expected<Font, Failure> FontSystem::query_family(std::string_view name) {
  auto fonts = TRY(resolve({std::string(name)}, FontAttributes{}, {"Latn"}, std::nullopt));
  // The list also holds fallback faces, so only a face of the asked family counts.
  for (auto& f : fonts)
    if (ascii_iequal(f.family(), name)) return std::move(f);
  return make_unexpected(Failure(fmt::format("no font found for family {:?}", std::string(name))));
}

}  // namespace tovana::renderer
