#pragma once
// The engine data of an editable text layer: the text document, in a PostScript-like dictionary
// syntax, that keeps the full state of the layer's text and becomes the "EngineData" item of its
// text descriptor.
//
// The tree is mostly a fixed template (paragraph and character defaults, kinsoku and mojikumi
// sets, grid settings); the text with its paragraph lengths, the font list and the layer's font,
// size, colour, box, writing direction and justification fill in the rest. Keys are written in
// the order they were added, never sorted, and all whitespace is exact: one TAB per level of
// depth, LF line ends.

#include "psd/error.hpp"
#include "psd/psd_writer.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::psd {

enum class Justification { Left, Center, Right };

struct EngineEntry;

// One value of the tree: an integer, a float, a boolean, a string, an array or a dictionary.
class EngineValue {
 public:
  using Array = std::vector<EngineValue>;
  using Dict = std::vector<EngineEntry>;  // in the order written
  using Value = std::variant<std::int32_t, double, bool, std::string, Array, Dict>;

  // Values convert, so that trees read as literals. Defined below, once EngineEntry is complete.
  EngineValue(std::int32_t v);  // NOLINT
  EngineValue(double v);        // NOLINT
  EngineValue(bool v);          // NOLINT
  EngineValue(std::string v);   // NOLINT
  EngineValue(const char* v);   // NOLINT
  EngineValue(Array v);         // NOLINT
  EngineValue(Dict v);          // NOLINT

  const Value& value() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The value under `key` of a dictionary, or null.
  const EngineValue* find(std::string_view key) const;

 private:
  Value v_;
};

struct EngineEntry {
  std::string key;  // a plain ASCII name
  EngineValue value;
};

inline EngineValue::EngineValue(std::int32_t v) : v_(v) {}
inline EngineValue::EngineValue(double v) : v_(v) {}
inline EngineValue::EngineValue(bool v) : v_(v) {}
inline EngineValue::EngineValue(std::string v) : v_(std::move(v)) {}
inline EngineValue::EngineValue(const char* v) : v_(std::string(v)) {}
inline EngineValue::EngineValue(Array v) : v_(std::move(v)) {}
inline EngineValue::EngineValue(Dict v) : v_(std::move(v)) {}

// What one text layer's engine data is made from.
struct TextEngineSpec {
  std::string text;
  std::vector<std::string> fonts;  // every family of the page
  std::uint32_t font_index = 0;    // this layer's font in `fonts`
  double font_size = 0;
  double box_width = 0;
  double box_height = 0;
  std::uint32_t fill_color = 0;  // packed RGBA, red in the lowest byte
  bool faux_bold = false;
  bool faux_italic = false;
  bool vertical = false;
  Justification justification = Justification::Left;
};

// The engine data of one layer: the tree below written from the root, followed by one LF. A
// float that is not finite (a NaN or infinite size or box) has no form in the syntax that readers
// take for a number: InvalidDescriptor "engine data value {key} must be finite, got {value}", and
// nothing is written.
tl::expected<std::vector<std::uint8_t>, PsdExportError> encode_engine_data(
    const TextEngineSpec& text_spec);

// The tree that encode_engine_data writes.
EngineValue engine_data_tree(const TextEngineSpec& text_spec);

// Writes `value` at `depth`. An inline value (one under a dictionary key) is preceded by a space,
// or by an LF when it is a dictionary; any other by `depth` TABs. `key` is the key the value
// belongs to (empty for none) and decides how floats are written.
void write_value(PsdWriter& w, const EngineValue& value, int depth, bool inline_value,
                 std::string_view key);

// A float as the engine data writes it. Under one of the fixed-decimal keys ("FontSize",
// "BoxBounds", "Values", ...) or with a fractional part: five decimals, correctly rounded with
// ties to even, and trailing zeros dropped down to one decimal (12 → "12.0", 128/255 →
// "0.50196"). Otherwise the value saturated to a signed 32-bit integer (3 → "3").
std::string serialize_float(double value, std::string_view key);

// The text as the engine stores it: CR LF and lone LF become CR, and one CR ends the text.
std::string engine_text(std::string_view text);
// The UTF-16 lengths of the paragraphs of an engine text, each with its closing CR.
std::vector<std::int32_t> paragraph_lengths(std::string_view engine_text);

// {"Type": 1, "Values": [alpha, red, green, blue]}, each byte / 255.
EngineValue color_type_values(std::uint32_t rgba);
// One entry of a font set.
EngineValue font_descriptor(std::string_view family);
// The resources dictionary: kinsoku and mojikumi sets, the normal sheets and the font set.
EngineValue resource_dict(const EngineValue::Array& font_set,
                          const EngineValue& paragraph_properties,
                          const EngineValue& style_sheet_data);

}  // namespace tovana::psd
