/*
 * Wraps font bytes as HarfBuzz faces and fonts and answers whether a face can show a given text.
 * FontData holds borrowed or owned bytes. Font::open builds a face and font from them, applies
 * variations, reads names, and joins the process-wide FontFile that every Font over the same data
 * identity shares. covers checks only the character map, while renders shapes the text and demands
 * a real outline for each visible glyph. shape_plan keeps a small most-recently-used queue of
 * HarfBuzz plans per Font, behind its own mutex, so concurrent calls on one const Font do not race
 * on it.
 */
#include "renderer/fonts/font.hpp"

#include "base/panic.hpp"

#include <hb-ot.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <deque>
#include <map>

namespace tovana::renderer {
namespace {

// Most shape plans one Font keeps; when the queue is full, shape_plan drops the least recently
// used plan, which sits at the front.
constexpr std::size_t kPlanQueue = 8;

// Guards files(); FontFile::shared holds it for the whole lookup-or-insert, so two callers over
// the same data get one FontFile.
std::mutex& files_mutex() {
  static std::mutex m;
  return m;
}
// Weak references keyed by FontData::identity(), so the registry never keeps a FontFile alive by
// itself.
std::map<const void*, std::weak_ptr<FontFile>>& files() {
  static std::map<const void*, std::weak_ptr<FontFile>> f;
  return f;
}

// A HarfBuzz blob over the data that keeps the data alive as long as HarfBuzz needs it.
hb_blob_t* make_blob(const std::shared_ptr<const FontData>& data) {
  // A heap copy of the shared pointer travels as the blob's user data and is deleted by the
  // destroy callback; read-only mode lets HarfBuzz read the bytes in place without copying them.
  auto* keep = new std::shared_ptr<const FontData>(data);
  auto bytes = data->bytes();
  return hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, keep,
                        [](void* p) { delete static_cast<std::shared_ptr<const FontData>*>(p); });
}

// Reads a name-table string as UTF-8, preferring English and otherwise using the language of the
// first listed entry with this id; returns empty when the face has no such name.
std::string name_entry(hb_face_t* face, hb_ot_name_id_t id) {
  auto read = [&](hb_language_t lang) {
    // A null buffer asks only for the length, without the terminator; zero means there is no entry
    // in that language.
    unsigned len = hb_ot_name_get_utf8(face, id, lang, nullptr, nullptr);
    if (len == 0) return std::string();
    // One extra byte for the terminator HarfBuzz writes; size comes back as the number of
    // characters written, so the resize drops the terminator.
    std::string s(len + 1, '\0');
    unsigned size = len + 1;
    hb_ot_name_get_utf8(face, id, lang, &size, s.data());
    s.resize(size);
    return s;
  };
  std::string english = read(hb_language_from_string("en", -1));
  if (!english.empty()) return english;
  unsigned count = 0;
  const hb_ot_name_entry_t* entries = hb_ot_name_list_names(face, &count);
  for (unsigned i = 0; i < count; ++i)
    if (entries[i].name_id == id) return read(entries[i].language);
  return {};
}

// A character map with only a symbol encoding (3, 0) holds no Unicode mapping worth trusting.
bool symbol_cmap(hb_face_t* face) {
  hb_blob_t* blob = hb_face_reference_table(face, HB_TAG('c', 'm', 'a', 'p'));
  unsigned len = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &len));
  bool symbol = false, unicode = false;
  // The cmap header holds a version and a record count, each two big-endian bytes, followed by
  // 8-byte encoding records; the loop stops at the blob's end even if the count claims more
  // records.
  if (p != nullptr && len >= 4) {
    unsigned n = (p[2] << 8) | p[3];
    for (unsigned i = 0; i < n && 4 + i * 8 + 8 <= len; ++i) {
      unsigned platform = (p[4 + i * 8] << 8) | p[5 + i * 8];
      unsigned encoding = (p[6 + i * 8] << 8) | p[7 + i * 8];
      if (platform == 3 && encoding == 0) symbol = true;
      // Platform 0 and Windows encodings 1 and 10 are Unicode, and any one of them outweighs a
      // symbol table: records (3,0) and (3,1) together give false.
      if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) unicode = true;
    }
  }
  // Releases the reference taken above, whether or not the face has the table.
  hb_blob_destroy(blob);
  return symbol && !unicode;
}

// Identifies a cached plan by everything hb_shape_plan_create2 receives apart from the face and
// coordinates, which are fixed per Font; the features are copied so the key outlives the caller's
// span.
struct PlanKey {
  hb_direction_t direction;
  hb_script_t script;
  hb_language_t language;
  std::vector<hb_feature_t> features;

  bool matches(hb_direction_t d, hb_script_t s, hb_language_t l,
               std::span<const hb_feature_t> f) const {
    // Features must match in count and order, as well as in tag, value and range, so the same
    // features listed in another order produce a second plan.
    return direction == d && script == s && language == l &&
           std::equal(features.begin(), features.end(), f.begin(), f.end(),
                      [](const auto& a, const auto& b) {
                        return a.tag == b.tag && a.value == b.value && a.start == b.start &&
                               a.end == b.end;
                      });
  }
};

// Each draw callback receives the bool passed as draw data and sets it; the coordinates are
// ignored.
void mark(hb_draw_funcs_t*, void* flag, hb_draw_state_t*, float, float, void*) {
  *static_cast<bool*>(flag) = true;
}
void mark_quad(hb_draw_funcs_t*, void* flag, hb_draw_state_t*, float, float, float, float, void*) {
  *static_cast<bool*>(flag) = true;
}
void mark_cubic(hb_draw_funcs_t*, void* flag, hb_draw_state_t*, float, float, float, float, float,
                float, void*) {
  *static_cast<bool*>(flag) = true;
}

// The pen that only notes whether an outline draws anything: lines and curves do, moves and
// closes do not.
hb_draw_funcs_t* presence_funcs() {
  // Built once, on first use, and made immutable so every thread can share the same funcs object.
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_line_to_func(f, mark, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, mark_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, mark_cubic, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

// Heap state that Font holds through a shared pointer. It owns face and font and destroys them
// with it; coords are the normalized variation coordinates taken after synthesis.variations were
// applied, and they are reused for every shape plan.
struct Font::Impl {
  std::shared_ptr<const FontData> data;
  std::uint32_t index = 0;
  std::string family, full_name, postscript_name;
  std::uint16_t weight = 400;
  FontStyle style = FontStyle::kNormal;
  float width = 1.0f;
  Synthesis synthesis;
  std::vector<int> coords;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  std::shared_ptr<FontFile> file;
  // Mutable because shape_plan is const; the queue runs from least to most recently used.
  mutable std::mutex plans_mutex;
  mutable std::deque<std::pair<PlanKey, std::shared_ptr<hb_shape_plan_t>>> plans;

  ~Impl() {
    if (font != nullptr) hb_font_destroy(font);
    if (face != nullptr) hb_face_destroy(face);
  }
};

// The bytes are not copied, so the caller must keep them alive for as long as any FontData, face
// or font uses them.
std::shared_ptr<const FontData> FontData::borrowed(std::span<const std::uint8_t> bytes) {
  auto d = std::make_shared<FontData>();
  d->bytes_ = bytes;
  return d;
}

std::shared_ptr<const FontData> FontData::owned(std::vector<std::uint8_t> bytes) {
  auto d = std::make_shared<FontData>();
  d->owned_ = std::move(bytes);
  // The span is set after the move, so it points at the buffer now held in owned_.
  d->bytes_ = d->owned_;
  return d;
}

// Returns the live FontFile for this data's identity, or registers a new one; Fonts opened on the
// same data share it even when their face indices differ.
std::shared_ptr<FontFile> FontFile::shared(const std::shared_ptr<const FontData>& data) {
  std::lock_guard lock(files_mutex());
  auto& map = files();
  if (auto it = map.find(data->identity()); it != map.end()) {
    if (auto live = it->second.lock()) return live;
  }
  // Expired entries are cleared only on a miss, just before the new entry goes in.
  std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
  auto file = std::make_shared<FontFile>(data);
  map[data->identity()] = file;
  return file;
}

std::shared_ptr<const void> FontFile::resource(
    const std::function<std::shared_ptr<const void>()>& make) {
  // The first non-null result of make is kept for the file's lifetime, and later calls return it
  // without calling make; a null result lets the next call try again.
  std::lock_guard lock(mutex_);
  if (!resource_) resource_ = make();
  return resource_;
}

expected<Font, Failure> Font::open(std::shared_ptr<const FontData> data, std::uint32_t index,
                                   std::string family, std::uint16_t weight, FontStyle style,
                                   float width, Synthesis synthesis) {
  auto impl = std::make_shared<Impl>();
  hb_blob_t* blob = make_blob(data);
  // An index past the count gives an empty face rather than an error, so the count and the glyph
  // count are checked together; an unreadable file has a count of zero and fails the same way.
  unsigned faces = hb_face_count(blob);
  impl->face = hb_face_create(blob, index);
  // The face holds its own reference to the blob, so the local reference is dropped at once.
  hb_blob_destroy(blob);
  // On this return, impl's destructor frees the face; the Failure reads outermost first, the
  // shaping message and then the face index.
  if (index >= faces || hb_face_get_glyph_count(impl->face) == 0)
    return make_unexpected(Failure(fmt::format("face {} of the file cannot be read", index))
                               .context("font reference for shaping could not be created"));
  hb_face_make_immutable(impl->face);
  impl->font = hb_font_create(impl->face);
  // Variations are set before the normalized coordinates are read, so the copy reflects them.
  if (!synthesis.variations.empty())
    hb_font_set_variations(impl->font, synthesis.variations.data(),
                           static_cast<unsigned>(synthesis.variations.size()));
  unsigned ncoords = 0;
  const int* coords = hb_font_get_var_coords_normalized(impl->font, &ncoords);
  impl->coords.assign(coords, coords + ncoords);
  hb_font_make_immutable(impl->font);

  impl->data = data;
  impl->index = index;
  // An empty family becomes "Unknown", and the family stands in for whichever of the full and
  // PostScript names the face lacks.
  impl->family = family.empty() ? "Unknown" : std::move(family);
  impl->full_name = name_entry(impl->face, HB_OT_NAME_ID_FULL_NAME);
  if (impl->full_name.empty()) impl->full_name = impl->family;
  impl->postscript_name = name_entry(impl->face, HB_OT_NAME_ID_POSTSCRIPT_NAME);
  if (impl->postscript_name.empty()) impl->postscript_name = impl->family;
  impl->weight = weight;
  impl->style = style;
  impl->width = width;
  impl->synthesis = std::move(synthesis);
  // Joined last, after every check, so a failed open never registers a FontFile.
  impl->file = FontFile::shared(data);
  return Font(std::move(impl));
}

std::span<const std::uint8_t> Font::data() const {
  return impl_->data->bytes();
}
const std::shared_ptr<const FontData>& Font::font_data() const {
  return impl_->data;
}
std::uint32_t Font::face_index() const {
  return impl_->index;
}
const std::string& Font::family() const {
  return impl_->family;
}
const std::string& Font::full_name() const {
  return impl_->full_name;
}
const std::string& Font::postscript_name() const {
  return impl_->postscript_name;
}
std::uint16_t Font::weight() const {
  return impl_->weight;
}
FontStyle Font::style() const {
  return impl_->style;
}
float Font::width() const {
  return impl_->width;
}
const Synthesis& Font::synthesis() const {
  return impl_->synthesis;
}
std::span<const int> Font::normalized_coords() const {
  return impl_->coords;
}
hb_face_t* Font::hb_face() const {
  return impl_->face;
}
hb_font_t* Font::hb_font() const {
  return impl_->font;
}
const std::shared_ptr<FontFile>& Font::file() const {
  return impl_->file;
}

// Compares only data identity and face index, so two Fonts over the same face with different
// variations, weight or synthesis count as the same face.
bool Font::same_face(const Font& other) const {
  return impl_->data->identity() == other.impl_->data->identity() &&
         impl_->index == other.impl_->index;
}

// True for characters that need no glyph of their own: C0 and C1 controls and DEL, Unicode
// whitespace, the zero-width non-joiner and joiner, the variation selectors, and the tag
// characters.
bool is_ignorable(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return true;
  if (c == 0x200C || c == 0x200D) return true;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;
  return c >= 0xE0020 && c <= 0xE007F;
}

// Checks only that the character map has an entry for every non-ignorable character: empty or
// all-ignorable text gives true, and malformed UTF-8 gives false.
bool Font::covers(std::string_view text) const {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past one character and yields a negative value for an ill-formed sequence.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;  // not UTF-8: nothing maps it
    if (is_ignorable(static_cast<char32_t>(c))) continue;
    hb_codepoint_t glyph;
    if (!hb_font_get_nominal_glyph(impl_->font, static_cast<hb_codepoint_t>(c), &glyph))
      return false;
  }
  return true;
}

// Unlike covers, requires the shaped result to carry ink: every glyph not from an ignorable
// character needs a non-zero id, non-empty extents and a drawing outline, and at least one such
// glyph must exist, so empty or all-ignorable text gives false.
bool Font::renders(std::string_view text, float size) const {
  (void)size;  // emptiness of bounds and outlines does not depend on the size
  // Fonts whose only character map is a symbol one are refused, whatever their glyphs look like.
  if (symbol_cmap(impl_->face)) return false;
  hb_buffer_t* buffer = hb_buffer_create();
  // The item offset is 0 and clusters are byte offsets into text, so a glyph's cluster indexes
  // straight into s below.
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0,
                     static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(impl_->font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
  bool passed = false, failed = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (unsigned g = 0; g < count && !failed; ++g) {
    // A glyph is judged by the character at the start of its cluster: for "a" followed by a
    // zero-width joiner, the joiner's glyph is skipped and only the glyph for "a" is tested.
    auto at = static_cast<std::int32_t>(infos[g].cluster);
    if (at < n) {
      UChar32 c;
      std::int32_t i = at;
      U8_NEXT(s, i, n, c);
      if (c >= 0 && is_ignorable(static_cast<char32_t>(c))) continue;
    }
    hb_glyph_extents_t extents;
    // Glyph 0 is the notdef glyph HarfBuzz gives unmapped characters; a zero width or zero height
    // also counts as nothing drawn.
    if (infos[g].codepoint == 0 ||
        !hb_font_get_glyph_extents(impl_->font, infos[g].codepoint, &extents) ||
        extents.width == 0 || extents.height == 0) {
      failed = true;
      break;
    }
    bool drawn = false;
    // The outline is also walked with the presence pen, and only a line or curve segment sets
    // drawn.
    hb_font_get_glyph_shape(impl_->font, infos[g].codepoint, presence_funcs(), &drawn);
    if (!drawn) {
      failed = true;
      break;
    }
    passed = true;
  }
  hb_buffer_destroy(buffer);
  return passed && !failed;
}

// Returns a plan built on this face and the font's variation coordinates for these segment
// properties and features, reusing a cached plan when its key matches exactly.
std::shared_ptr<hb_shape_plan_t> Font::shape_plan(hb_direction_t direction, hb_script_t script,
                                                  hb_language_t language,
                                                  std::span<const hb_feature_t> features) const {
  std::lock_guard lock(impl_->plans_mutex);
  auto& plans = impl_->plans;
  auto it = std::find_if(plans.begin(), plans.end(), [&](const auto& p) {
    return p.first.matches(direction, script, language, features);
  });
  // A hit moves to the back, so the front always holds the least recently used plan.
  if (it != plans.end()) {
    auto entry = std::move(*it);
    plans.erase(it);
    plans.push_back(std::move(entry));
    return plans.back().second;
  }
  hb_segment_properties_t props = HB_SEGMENT_PROPERTIES_DEFAULT;
  props.direction = direction;
  props.script = script;
  props.language = language;
  hb_shape_plan_t* raw = hb_shape_plan_create2(
      impl_->face, &props, features.data(), static_cast<unsigned>(features.size()),
      impl_->coords.data(), static_cast<unsigned>(impl_->coords.size()), nullptr);
  // The shared pointer destroys the plan once the queue and every caller have released it, so
  // eviction never invalidates a plan still in use.
  std::shared_ptr<hb_shape_plan_t> plan(raw, hb_shape_plan_destroy);
  // Evicting before the push keeps at most kPlanQueue plans: a ninth distinct key drops the plan
  // used longest ago.
  if (plans.size() >= kPlanQueue) plans.pop_front();
  plans.emplace_back(PlanKey{direction, script, language, {features.begin(), features.end()}},
                     plan);
  return plan;
}

}  // namespace tovana::renderer
