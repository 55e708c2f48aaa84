/*
 * Reads, checks, writes and queries font sets. The JSON is parsed with a callback that refuses
 * repeated keys. Small readers then turn it into FontSet, SetFamily and SetFace values, each
 * returning a Failure that names the offending key. FontSet::parse then checks the set as a whole:
 * the format version, a dialogue family for English, plain file names, lower-case hex digests, and
 * bundled files that this build carries. The built-in set is assembled once from a table, taking
 * the size and digest of bundled faces from the compiled-in files. save writes through a partial
 * file and a rename.
 */
#include "renderer/fonts/fontset.hpp"

#include "base/panic.hpp"
#include "renderer/fonts/compiled_faces.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

namespace tovana::renderer {
namespace {

using nlohmann::json;

// Longest file name accepted from a set; the common file-system limit.
constexpr std::size_t kMaxFileName = 255;

// Lowers only A to Z, so every other byte, UTF-8 bytes included, must match exactly.
bool ascii_lower_equal(char a, char b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// The file name of a face names a file in the font folder, and it comes from the online service:
// only a plain name may reach the file system.
bool plain_file_name(std::string_view name) {
  // Refuses an empty name, one over 255 bytes, "." and "..", and any name holding a slash,
  // backslash or NUL. The explicit length of 3 keeps the NUL in the searched set, where a plain C
  // string would end before it.
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The digests of a set are written in lower case, as sha256 tools print them and as a download's
// digest is compared.
bool hex_digest(std::string_view s) {
  // Requires exactly 64 characters from 0-9 and a-f; upper-case hex is refused.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- reading ----

template <class T>
using Read = expected<T, Failure>;

// Returns a pointer into `object`, valid only while the object lives. `where` only names the
// context, as in: missing key "file" in a face.
Read<const json*> required(const json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end())
    return make_unexpected(Failure(fmt::format("missing key \"{}\" in {}", key, where)));
  return &*it;
}

Read<std::string> read_string(const json& value, const char* key) {
  if (!value.is_string())
    return make_unexpected(Failure(fmt::format("key \"{}\" must be a string", key)));
  return value.get<std::string>();
}

Read<std::string> required_string(const json& object, const char* key, const char* where) {
  const json* value = TRY(required(object, key, where));
  return read_string(*value, key);
}

template <class T>
Read<T> read_unsigned(const json& value, const char* key) {
  // Negative and fractional numbers fail is_number_unsigned, and a value above T's maximum fails
  // too. For example, 70000 read as uint16_t gives "must be an unsigned 16-bit integer".
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<T>::max())
    return make_unexpected(
        Failure(fmt::format("key \"{}\" must be an unsigned {}-bit integer", key, sizeof(T) * 8)));
  return static_cast<T>(value.get<std::uint64_t>());
}

template <class T>
Read<T> required_unsigned(const json& object, const char* key, const char* where) {
  const json* value = TRY(required(object, key, where));
  return read_unsigned<T>(*value, key);
}

Read<void> expect_object(const json& value, const char* what) {
  if (!value.is_object())
    return make_unexpected(Failure(fmt::format("{} must be an object", what)));
  return {};
}

Read<const json*> read_array(const json& value, const char* key) {
  if (!value.is_array())
    return make_unexpected(Failure(fmt::format("key \"{}\" must be an array", key)));
  return &value;
}

Read<const json*> required_array(const json& object, const char* key, const char* where) {
  const json* value = TRY(required(object, key, where));
  return read_array(*value, key);
}

// Each TRY returns on the first failure, so only the first problem in a face is reported. Keys
// other than those read here are ignored.
Read<SetFace> read_face(const json& j) {
  TRY(expect_object(j, "a face"));
  SetFace f;
  f.file = TRY(required_string(j, "file", "a face"));
  f.weight = TRY(required_unsigned<std::uint16_t>(j, "weight", "a face"));
  // An absent or null weight_range leaves the range unset. Otherwise it must be an array of
  // exactly two unsigned 16-bit integers, stored as given without being ordered.
  if (auto it = j.find("weight_range"); it != j.end() && !it->is_null()) {
    const json* range = TRY(read_array(*it, "weight_range"));
    if (range->size() != 2)
      return make_unexpected(Failure("key \"weight_range\" must hold two integers"));
    const std::uint16_t min = TRY(read_unsigned<std::uint16_t>((*range)[0], "weight_range"));
    const std::uint16_t max = TRY(read_unsigned<std::uint16_t>((*range)[1], "weight_range"));
    f.weight_range = std::array<std::uint16_t, 2>{min, max};
  }
  // Only the exact lower-case words are accepted; "Italic" fails.
  const std::string style = TRY(required_string(j, "style", "a face"));
  if (style == "normal") {
    f.style = SetStyle::kNormal;
  } else if (style == "italic") {
    f.style = SetStyle::kItalic;
  } else {
    return make_unexpected(
        Failure(fmt::format("unknown style \"{}\", expected \"normal\" or \"italic\"", style)));
  }
  f.bytes = TRY(required_unsigned<std::uint64_t>(j, "bytes", "a face"));
  // Null says that the set knows no digest for the file, which therefore cannot be downloaded.
  const json* digest = TRY(required(j, "sha256", "a face"));
  // The key must be present, but it may be null. A string is not checked for form here;
  // FontSet::parse does that for the whole set.
  if (!digest->is_null()) f.sha256 = TRY(read_string(*digest, "sha256"));
  // When absent, bundled keeps SetFace's default.
  if (auto it = j.find("bundled"); it != j.end()) {
    if (!it->is_boolean()) return make_unexpected(Failure("key \"bundled\" must be a boolean"));
    f.bundled = it->get<bool>();
  }
  return f;
}

Read<SetFamily> read_family(const json& j) {
  TRY(expect_object(j, "a family"));
  SetFamily f;
  f.family = TRY(required_string(j, "family", "a family"));
  const std::string role = TRY(required_string(j, "role", "a family"));
  if (role == "dialogue") {
    f.role = Role::kDialogue;
  } else if (role == "narration") {
    f.role = Role::kNarration;
  } else if (role == "sfx") {
    f.role = Role::kSfx;
  } else {
    return make_unexpected(Failure(
        fmt::format("unknown role \"{}\", expected \"dialogue\", \"narration\" or \"sfx\"", role)));
  }
  // An empty languages array is accepted, and every entry must be a string.
  const json* languages = TRY(required_array(j, "languages", "a family"));
  for (const json& l : *languages) {
    std::string language = TRY(read_string(l, "languages"));
    f.languages.push_back(std::move(language));
  }
  // license and source are optional, but when present each must be a string, so null is refused.
  if (auto it = j.find("license"); it != j.end()) f.license = TRY(read_string(*it, "license"));
  if (auto it = j.find("source"); it != j.end()) f.source = TRY(read_string(*it, "source"));
  const json* faces = TRY(required_array(j, "faces", "a family"));
  for (const json& face : *faces) {
    SetFace read = TRY(read_face(face));
    f.faces.push_back(std::move(read));
  }
  return f;
}

// Only "v" and "families" are read; any other key in the set object is ignored.
Read<FontSet> read_set(const json& j) {
  TRY(expect_object(j, "the font set"));
  FontSet set;
  set.v = TRY(required_unsigned<std::uint32_t>(j, "v", "the font set"));
  const json* families = TRY(required_array(j, "families", "the font set"));
  for (const json& f : *families) {
    SetFamily family = TRY(read_family(f));
    set.families.push_back(std::move(family));
  }
  return set;
}

// Parses JSON and refuses a key that appears twice in one object, which the plain parser would
// silently resolve to its last value.
expected<json, Failure> parse_json(std::string_view text) {
  // One key set per open object is pushed at object_start and popped at object_end. A key may
  // therefore repeat across objects but not within one. Parsing runs to the end, and only the
  // first duplicate found is reported.
  std::vector<std::unordered_set<std::string>> open;
  std::string duplicate;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        // At a key event, `parsed` holds the key as a JSON string.
        if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value in the result.
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty())
      return make_unexpected(Failure(fmt::format("duplicate key \"{}\"", duplicate)));
    return j;
  } catch (const json::exception& e) {
    return make_unexpected(Failure(e.what()));
  }
}

// ---- the built-in set ----

struct BuiltinFace {
  const char* file;
  std::uint16_t weight;
  std::uint16_t min, max;  // 0, 0 for a static face
  SetStyle style;
  std::uint64_t bytes;  // for compiled-in faces taken from the embedded file instead
  bool bundled;
};

// One row of the built-in table; build_builtin expands each row into a SetFamily.
struct BuiltinFamily {
  const char* family;
  Role role;
  int languages;  // index into kLanguageLists
  const char* source;
  std::vector<BuiltinFace> faces;
};

// Indexed by BuiltinFamily::languages, so the order of these lists must match the indices used in
// the table.
const std::vector<std::string> kLanguageLists[] = {
    {"en", "es-419", "pt-BR", "fr", "it", "de", "id"},
    {"zh-Hans"},
    {"zh-Hant"},
    {"zh-Hans", "zh-Hant"},
    {"ja"},
    {"ko"},
};

FontSet build_builtin() {
  constexpr auto N = SetStyle::kNormal;
  constexpr auto I = SetStyle::kItalic;
  constexpr auto D = Role::kDialogue;
  constexpr auto R = Role::kNarration;
  constexpr auto S = Role::kSfx;
  const std::vector<BuiltinFamily> families = {
      // The compiled-in Playpen Sans is a static regular instance, so its face has no weight range.
      {"Playpen Sans",
       D,
       0,
       "google/fonts ofl/playpensans",
       {{"PlaypenSans[wght].ttf", 400, 0, 0, N, 0, true}}},
      {"Comic Neue",
       D,
       0,
       "google/fonts ofl/comicneue",
       {{"ComicNeue-Regular.ttf", 400, 0, 0, N, 0, true},
        {"ComicNeue-Bold.ttf", 700, 0, 0, N, 0, true},
        {"ComicNeue-Italic.ttf", 400, 0, 0, I, 0, true},
        {"ComicNeue-BoldItalic.ttf", 700, 0, 0, I, 0, true}}},
      {"Patrick Hand",
       D,
       0,
       "google/fonts ofl/patrickhand",
       {{"PatrickHand-Regular.ttf", 400, 0, 0, N, 214772, false}}},
      {"Archivo Narrow",
       R,
       0,
       "google/fonts ofl/archivonarrow",
       {{"ArchivoNarrow[wght].ttf", 400, 400, 700, N, 93304, false}}},
      {"Bangers",
       S,
       0,
       "google/fonts ofl/bangers",
       {{"Bangers-Regular.ttf", 400, 0, 0, N, 93148, false}}},
      {"Sniglet",
       S,
       0,
       "google/fonts ofl/sniglet",
       {{"Sniglet-Regular.ttf", 400, 0, 0, N, 75212, false},
        {"Sniglet-ExtraBold.ttf", 800, 0, 0, N, 74228, false}}},
      {"Source Han Sans CN", D, 1, "Adobe", {{"SourceHanSansCN-Bold.otf", 700, 0, 0, N, 0, true}}},
      {"Source Han Sans TW", D, 2, "Adobe", {{"SourceHanSansTW-Bold.otf", 700, 0, 0, N, 0, true}}},
      {"LXGW WenKai TC",
       R,
       3,
       "google/fonts ofl/lxgwwenkaitc",
       {{"LXGWWenKaiTC-Regular.ttf", 400, 0, 0, N, 13110528, false},
        {"LXGWWenKaiTC-Bold.ttf", 700, 0, 0, N, 12881104, false}}},
      {"ZCOOL KuaiLe",
       S,
       1,
       "google/fonts ofl/zcoolkuaile",
       {{"ZCOOLKuaiLe-Regular.ttf", 400, 0, 0, N, 1514968, false}}},
      {"Ma Shan Zheng",
       S,
       1,
       "google/fonts ofl/mashanzheng",
       {{"MaShanZheng-Regular.ttf", 400, 0, 0, N, 5857936, false}}},
      {"Zhi Mang Xing",
       S,
       1,
       "google/fonts ofl/zhimangxing",
       {{"ZhiMangXing-Regular.ttf", 400, 0, 0, N, 4063532, false}}},
      {"Noto Sans JP",
       D,
       4,
       "google/fonts ofl/notosansjp",
       {{"NotoSansJP[wght].ttf", 400, 100, 900, N, 9589900, false}}},
      {"M PLUS Rounded 1c",
       D,
       4,
       "google/fonts ofl/mplusrounded1c",
       {{"MPLUSRounded1c-Bold.ttf", 700, 0, 0, N, 3542592, false},
        {"MPLUSRounded1c-Black.ttf", 900, 0, 0, N, 3635504, false}}},
      {"Zen Kaku Gothic New",
       R,
       4,
       "google/fonts ofl/zenkakugothicnew",
       {{"ZenKakuGothicNew-Medium.ttf", 500, 0, 0, N, 2328176, false},
        {"ZenKakuGothicNew-Bold.ttf", 700, 0, 0, N, 2314424, false}}},
      {"Yuji Syuku",
       S,
       4,
       "google/fonts ofl/yujisyuku",
       {{"YujiSyuku-Regular.ttf", 400, 0, 0, N, 8430348, false}}},
      {"Dela Gothic One",
       S,
       4,
       "google/fonts ofl/delagothicone",
       {{"DelaGothicOne-Regular.ttf", 400, 0, 0, N, 2508848, false}}},
      {"Noto Sans KR",
       D,
       5,
       "google/fonts ofl/notosanskr",
       {{"NotoSansKR[wght].ttf", 400, 100, 900, N, 10414588, false}}},
      {"Nanum Gothic",
       R,
       5,
       "google/fonts ofl/nanumgothic",
       {{"NanumGothic-Regular.ttf", 400, 0, 0, N, 2054744, false},
        {"NanumGothic-Bold.ttf", 700, 0, 0, N, 2073868, false}}},
      {"Do Hyeon",
       S,
       5,
       "google/fonts ofl/dohyeon",
       {{"DoHyeon-Regular.ttf", 400, 0, 0, N, 879764, false}}},
      {"Black Han Sans",
       S,
       5,
       "google/fonts ofl/blackhansans",
       {{"BlackHanSans-Regular.ttf", 400, 0, 0, N, 998424, false}}},
  };
  FontSet set;
  for (const auto& bf : families) {
    // Every built-in family gets the same licence string, and its language list is copied from
    // kLanguageLists by index.
    SetFamily f{bf.family, bf.role, kLanguageLists[bf.languages], "OFL-1.1", bf.source, {}};
    for (const auto& face : bf.faces) {
      SetFace sf;
      sf.file = face.file;
      sf.weight = face.weight;
      // A max of 0 marks a static face. For example, {400, 400, 700} gives the range {400, 700},
      // while {400, 0, 0} gives none.
      if (face.max != 0) sf.weight_range = std::array<std::uint16_t, 2>{face.min, face.max};
      sf.style = face.style;
      sf.bytes = face.bytes;
      sf.bundled = face.bundled;
      // Bundled faces take their size and digest from the compiled-in file, replacing the table's
      // 0. The assertion stops the program if the table names a file that was not compiled in.
      if (face.bundled) {
        const CompiledFace* compiled = compiled_face(face.file);
        TOVANA_ASSERT(compiled != nullptr);
        sf.bytes = compiled->bytes.size();
        sf.sha256 = std::string(compiled->sha256);
      }
      // The digests of the downloaded faces are not known to this build, so the built-in set
      // offers them without one: they cannot be downloaded until the service's set, which
      // carries the digests, replaces it.
      f.faces.push_back(std::move(sf));
    }
    set.families.push_back(std::move(f));
  }
  return set;
}

std::string io_error(std::string_view what, const std::filesystem::path& path,
                     const std::error_code& ec) {
  return fmt::format("{} {}: {}", what, path.string(), ec.message());
}

}  // namespace

// Sizes are compared first, so names of different lengths never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), ascii_lower_equal);
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::kDialogue:
      return "dialogue";
    case Role::kNarration:
      return "narration";
    case Role::kSfx:
      return "sfx";
  }
  // Reached only for a value outside the three enumerators, which then reads as "dialogue".
  return "dialogue";
}

std::string_view style_name(SetStyle style) {
  return style == SetStyle::kItalic ? "italic" : "normal";
}

// Bundled faces and faces whose file is in `present` count zero. For example, two non-bundled
// faces of 100 and 200 bytes with the first present give 200.
std::uint64_t SetFamily::download_bytes(const std::set<std::string, std::less<>>& present) const {
  std::uint64_t total = 0;
  for (const auto& f : faces)
    if (!f.bundled && !present.contains(f.file)) total += f.bytes;
  return total;
}

expected<FontSet, Failure> FontSet::parse(std::string_view text) {
  const json j = TRY(parse_json(text));
  FontSet set = TRY(read_set(j));
  // The version is checked only after the whole structure has been read, so a malformed set of
  // another version reports its structural error first.
  if (set.v != kVersion)
    return make_unexpected(Failure(fmt::format("font set format {} is not known", set.v)));
  // At least one dialogue family must list exactly "en"; a tag such as "en-US" does not count.
  bool english = std::any_of(set.families.begin(), set.families.end(), [](const SetFamily& f) {
    return f.role == Role::kDialogue &&
           std::find(f.languages.begin(), f.languages.end(), "en") != f.languages.end();
  });
  if (!english) return make_unexpected(Failure("the font set has no dialogue face for English"));
  // The faces are checked in set order, and the first failing face ends the parse with its reason.
  for (const auto& family : set.families) {
    for (const auto& face : family.faces) {
      if (!plain_file_name(face.file))
        return make_unexpected(
            Failure(fmt::format("font set file name {:?} is not a plain file name", face.file)));
      // A null digest passes; only a digest that is present must be valid hex.
      if (face.sha256 && !hex_digest(*face.sha256))
        return make_unexpected(
            Failure(fmt::format("font set file {} has no valid SHA-256 digest", face.file)));
      if (face.bundled && compiled_face(face.file) == nullptr)
        return make_unexpected(
            Failure(fmt::format("{} is not a face this app carries", face.file)));
    }
  }
  return set;
}

const std::shared_ptr<const FontSet>& FontSet::builtin() {
  // Built on the first call, with the language running the initialisation once even when first
  // callers race; the same pointer is returned afterwards.
  static const std::shared_ptr<const FontSet> set =
      std::make_shared<const FontSet>(build_builtin());
  return set;
}

std::optional<FontSet> FontSet::saved(const std::filesystem::path& folder) {
  // A missing or unopenable index, a read error and a set that fails parse all give nullopt, so
  // the caller cannot tell them apart.
  std::ifstream in(folder / "index.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto set = parse(text.str());  // the JSON reader refuses text that is not UTF-8
  if (!set) return std::nullopt;
  return std::move(*set);
}

// ordered_json keeps the keys in insertion order. An unset weight_range or sha256 is written as
// null, which read_face reads back as unset, so a set that passed parse reads back the same.
std::string FontSet::to_json() const {
  nlohmann::ordered_json out;
  out["v"] = v;
  auto families_json = nlohmann::ordered_json::array();
  for (const auto& f : families) {
    nlohmann::ordered_json jf;
    jf["family"] = f.family;
    jf["role"] = role_name(f.role);
    jf["languages"] = f.languages;
    jf["license"] = f.license;
    jf["source"] = f.source;
    auto faces_json = nlohmann::ordered_json::array();
    for (const auto& face : f.faces) {
      nlohmann::ordered_json jface;
      jface["file"] = face.file;
      jface["weight"] = face.weight;
      jface["weight_range"] = face.weight_range ? nlohmann::ordered_json{(*face.weight_range)[0],
                                                                         (*face.weight_range)[1]}
                                                : nlohmann::ordered_json(nullptr);
      jface["style"] = style_name(face.style);
      jface["bytes"] = face.bytes;
      jface["sha256"] =
          face.sha256 ? nlohmann::ordered_json(*face.sha256) : nlohmann::ordered_json(nullptr);
      jface["bundled"] = face.bundled;
      faces_json.push_back(std::move(jface));
    }
    jf["faces"] = std::move(faces_json);
    families_json.push_back(std::move(jf));
  }
  out["families"] = std::move(families_json);
  return out.dump();
}

// The new text goes to index.json.partial first and replaces index.json only through the rename,
// so a failed write leaves any previous index.json as it was. Stream failures report errno as
// their reason.
expected<void, Failure> FontSet::save(const std::filesystem::path& folder) const {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_unexpected(Failure(io_error("cannot create the font folder", folder, ec)));
  const auto target = folder / "index.json";
  const auto partial = folder / "index.json.partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
      return make_unexpected(Failure(
          io_error("cannot write", partial, std::error_code(errno, std::generic_category()))));
    out << to_json();
    out.flush();
    if (!out)
      return make_unexpected(Failure(
          io_error("cannot write", partial, std::error_code(errno, std::generic_category()))));
  }
  std::filesystem::rename(partial, target, ec);
  if (ec) return make_unexpected(Failure(io_error("cannot rename", partial, ec)));
  return {};
}

// Returns the first family whose name matches with ASCII case ignored, or nullptr when none does.
const SetFamily* FontSet::family(std::string_view name) const {
  for (const auto& f : families)
    if (ascii_iequal(f.family, name)) return &f;
  return nullptr;
}

// Returns the first dialogue family listing the exact language tag, then the first listing "en",
// and otherwise a fixed family name.
std::string FontSet::base_face(std::string_view language) const {
  auto dialogue_for = [&](std::string_view lang) -> const SetFamily* {
    for (const auto& f : families)
      if (f.role == Role::kDialogue &&
          std::find(f.languages.begin(), f.languages.end(), lang) != f.languages.end())
        return &f;
    return nullptr;
  };
  if (const auto* f = dialogue_for(language)) return f->family;
  if (const auto* f = dialogue_for("en")) return f->family;
  return "Playpen Sans";
}

std::vector<std::string> FontSet::fallback_chain(std::optional<std::string_view> language) const {
  // The chain starts with the base face, for "en" when no language is given. It then adds, in set
  // order, each dialogue family with at least one bundled face, skipping ASCII-case repeats. For
  // "ko" in the built-in set, the Korean dialogue family comes first, followed by the four
  // dialogue families that carry bundled faces, in table order.
  std::vector<std::string> chain{base_face(language.value_or("en"))};
  for (const auto& f : families) {
    if (f.role != Role::kDialogue) continue;
    if (std::none_of(f.faces.begin(), f.faces.end(),
                     [](const SetFace& face) { return face.bundled; }))
      continue;
    if (std::none_of(chain.begin(), chain.end(),
                     [&](const std::string& n) { return ascii_iequal(n, f.family); }))
      chain.push_back(f.family);
  }
  return chain;
}

// Always asks the built-in set, never a saved or downloaded one.
std::string font_for(std::string_view language) {
  return FontSet::builtin()->base_face(language);
}

// A linear scan with an exact, case-sensitive match; returns nullptr for a file that is not
// compiled in.
const CompiledFace* compiled_face(std::string_view file) {
  for (const auto& f : compiled_faces())
    if (f.file == file) return &f;
  return nullptr;
}

}  // namespace tovana::renderer
