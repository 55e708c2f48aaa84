#pragma once
// One face ready for use: its data, what the font collection matched it as, and the shaper's
// objects for it. Copies are cheap and share everything, including the queue of shape plans, so
// resolved lists can be handed out as copies and used on any thread.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"

#include <hb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

// The bytes of one font file: either compiled into the program or read from disk. Its address is
// the file's identity.
class FontData {
 public:
  static std::shared_ptr<const FontData> borrowed(std::span<const std::uint8_t> bytes);
  static std::shared_ptr<const FontData> owned(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const void* identity() const { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

// The one record per font file in the process, with a slot the text renderer fills once with the
// prepared resource of the whole file.
class FontFile {
 public:
  // The live record of this data, or a new one.
  static std::shared_ptr<FontFile> shared(const std::shared_ptr<const FontData>& data);

  const std::shared_ptr<const FontData>& data() const { return data_; }

  // The resource in the slot, made with `make` by the first caller.
  std::shared_ptr<const void> resource(const std::function<std::shared_ptr<const void>()>& make);

  explicit FontFile(std::shared_ptr<const FontData> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<const FontData> data_;
  std::mutex mutex_;
  std::shared_ptr<const void> resource_;
};

enum class FontStyle : std::uint8_t { kNormal, kItalic, kOblique };

// What a text asks of a face.
struct FontAttributes {
  FontStyle style = FontStyle::kNormal;
  std::optional<float> oblique_angle;  // degrees; an oblique style without one counts as 14
  std::uint16_t weight = 400;
  float width = 1.0f;  // 1.0 is normal; 0.5 ultra-condensed to 2.0 ultra-expanded
};

// What the collection proposes to approach the asked weight and style.
struct Synthesis {
  bool embolden = false;
  bool skew = false;
  std::vector<hb_variation_t> variations;
};

class Font {
 public:
  // Builds a font for face `index` of `data`. Fails when the shaper or the parser cannot read it.
  static expected<Font, Failure> open(std::shared_ptr<const FontData> data, std::uint32_t index,
                                      std::string family, std::uint16_t weight, FontStyle style,
                                      float width, Synthesis synthesis);

  std::span<const std::uint8_t> data() const;
  const std::shared_ptr<const FontData>& font_data() const;
  std::uint32_t face_index() const;
  const std::string& family() const;
  const std::string& full_name() const;
  const std::string& postscript_name() const;
  std::uint16_t weight() const;
  FontStyle style() const;
  float width() const;
  const Synthesis& synthesis() const;
  std::span<const int> normalized_coords() const;
  hb_face_t* hb_face() const;
  hb_font_t* hb_font() const;  // the instance for the synthesis' variation settings
  const std::shared_ptr<FontFile>& file() const;

  // Every character that is not ignorable (controls, white space, joiners, variation selectors,
  // tags) is in the character map. An empty text is covered.
  bool covers(std::string_view text) const;

  // The text shapes to real ink in this face: no missing glyphs, every glyph that is not for an
  // ignorable character has an outline with area. An empty or blank text does not render.
  bool renders(std::string_view text, float size) const;

  // A shape plan for these parameters, from this font's queue of the eight most recently used.
  std::shared_ptr<hb_shape_plan_t> shape_plan(hb_direction_t direction, hb_script_t script,
                                              hb_language_t language,
                                              std::span<const hb_feature_t> features) const;

  // The same face of the same file.
  bool same_face(const Font& other) const;

 private:
  struct Impl;
  explicit Font(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Characters that coverage and ink checks skip.
bool is_ignorable(char32_t c);

}  // namespace tovana::renderer
