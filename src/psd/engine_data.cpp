/*
 * Builds the engine data tree of one editable text layer and writes it out as text bytes.
 * engine_data_tree fills a mostly fixed template from a TextEngineSpec, with engine_text and
 * paragraph_lengths supplying the text and its run lengths. encode_engine_data first walks the
 * whole tree with non_finite and only then writes it through write_value. write_value recurses
 * with write_body, and the two pass down the depth for tab indentation and the enclosing key that
 * serialize_float uses to choose integer or decimal form. The writer is the only state, and it is
 * filled strictly in tree order.
 */
#include "psd/engine_data.hpp"

#include "base/overloaded.hpp"
#include "psd/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace tovana::psd {
using base::Overloaded;

namespace {

using Array = EngineValue::Array;
using Dict = EngineValue::Dict;

// Floats under these keys are always written with a decimal point, even when whole. A whole float
// under any other key prints as an integer, so 1.0 under "HorizontalScale" is "1.0" but 1.0 under
// an unlisted key is "1".
constexpr std::array<std::string_view, 27> kFixedDecimalKeys = {"XY",
                                                                "Axis",
                                                                "Zone",
                                                                "Tsume",
                                                                "Values",
                                                                "Leading",
                                                                "GridSize",
                                                                "FontSize",
                                                                "EndIndent",
                                                                "PointBase",
                                                                "BoxBounds",
                                                                "SpaceAfter",
                                                                "WordSpacing",
                                                                "StartIndent",
                                                                "AutoLeading",
                                                                "GridLeading",
                                                                "SpaceBefore",
                                                                "GlyphSpacing",
                                                                "OutlineWidth",
                                                                "LetterSpacing",
                                                                "VerticalScale",
                                                                "BaselineShift",
                                                                "FirstLineIndent",
                                                                "TransformPoint0",
                                                                "TransformPoint1",
                                                                "TransformPoint2",
                                                                "HorizontalScale"};

// Linear, exact and case-sensitive; an empty key (the root, or items of a multi-line array) never
// matches.
bool is_fixed_decimal_key(std::string_view key) {
  return std::find(kFixedDecimalKeys.begin(), kFixedDecimalKeys.end(), key) !=
         kFixedDecimalKeys.end();
}

void put(PsdWriter& w, std::string_view text) {
  w.write_ascii(text);
}

// A count of zero or less writes nothing, which is how a value at depth 0 gets no indentation.
void put_tabs(PsdWriter& w, int count) {
  for (int i = 0; i < count; ++i)
    w.write_u8('\t');
}

// Decides whether an array must be laid out one item per line.
bool is_container(const EngineValue& v) {
  return v.get<Array>() != nullptr || v.get<Dict>() != nullptr;
}

// Writes "(", the UTF-16 big-endian byte-order mark FE FF, each code unit high byte first, then
// ")". A byte equal to a parenthesis or the backslash gets a backslash before it, whether it is a
// high or a low byte, so U+0028 becomes the bytes 00 5C 28. Only these three byte values are
// escaped; every other byte, zeros included, goes out as it is.
void write_string(PsdWriter& w, std::string_view text) {
  auto put_escaped = [&](std::uint8_t byte) {
    if (byte == 0x28 || byte == 0x29 || byte == 0x5C) w.write_u8(0x5C);
    w.write_u8(byte);
  };
  w.write_u8('(');
  w.write_u8(0xFE);
  w.write_u8(0xFF);
  for_each_code_point(text, [&](char32_t cp) {
    for_each_utf16_unit(cp, [&](std::uint16_t unit) {
      put_escaped(static_cast<std::uint8_t>(unit >> 8));
      put_escaped(static_cast<std::uint8_t>(unit));
    });
  });
  w.write_u8(')');
}

// Writes the value itself, after its prefix.
void write_body(PsdWriter& w, const EngineValue& value, int depth, std::string_view key) {
  // Integers go out in decimal, floats through serialize_float with this value's key, and booleans
  // as bare words.
  std::visit(Overloaded{
                 [&](std::int32_t v) { put(w, fmt::format("{}", v)); },
                 [&](double v) { put(w, serialize_float(v, key)); },
                 [&](bool v) { put(w, v ? "true" : "false"); },
                 [&](const std::string& v) { write_string(w, v); },
                 [&](const Array& items) {
                   // An array holding any array or dictionary is written one item per line: each
                   // item at depth + 1 tabs with an LF after it, and the closing ] indented back
                   // to depth. Items here are written with an empty key, so their floats follow
                   // only the whole-or-fractional rule.
                   const bool multi_line = std::any_of(items.begin(), items.end(), is_container);
                   if (multi_line) {
                     put(w, "[\n");
                     for (const auto& item : items) {
                       write_value(w, item, depth + 1, false, {});
                       w.write_u8('\n');
                     }
                     put_tabs(w, depth);
                     put(w, "]");
                   } else {
                     // Otherwise the array goes on one line with a space before each item and
                     // before the ], as in [ 0.0 0.0 ]; an empty array gives [ ]. Items keep the
                     // array's own key, which is why coordinates under "BoxBounds" or "XY" show a
                     // decimal point.
                     put(w, "[");
                     for (const auto& item : items) {
                       w.write_u8(' ');
                       write_body(w, item, depth, key);
                     }
                     put(w, " ]");
                   }
                 },
                 [&](const Dict& entries) {
                   // Entries go out in insertion order, each as depth + 1 tabs, /Key and its
                   // inline value; a duplicate key is written twice.
                   put(w, "<<\n");
                   for (const auto& entry : entries) {
                     put_tabs(w, depth + 1);
                     w.write_u8('/');
                     put(w, entry.key);
                     // The entry's key becomes the value's key, so a float under "FontSize" takes
                     // the decimal form. A nested dictionary starts on the next line because
                     // write_value puts an LF, not a space, before it.
                     write_value(w, entry.value, depth + 1, true, entry.key);
                     w.write_u8('\n');
                   }
                   put_tabs(w, depth);
                   put(w, ">>");
                 },
             },
             value.value());
}

// The first float of the tree that is not finite, as the error that refuses it, named by the key
// it would be written under.
std::optional<PsdExportError> non_finite(const EngineValue& value, std::string_view key) {
  // Searches depth-first in writing order, so the first offending float of the output is the one
  // reported. An array passes its own key down and a dictionary each entry's key; a float at the
  // root is named by an empty key.
  return std::visit(Overloaded{
                        [&](double v) -> std::optional<PsdExportError> {
                          if (std::isfinite(v)) return std::nullopt;
                          return PsdExportError::invalid_descriptor(
                              fmt::format("engine data value {} must be finite, got {}", key, v));
                        },
                        [&](const Array& items) -> std::optional<PsdExportError> {
                          for (const auto& item : items) {
                            if (auto refused = non_finite(item, key)) return refused;
                          }
                          return std::nullopt;
                        },
                        [&](const Dict& entries) -> std::optional<PsdExportError> {
                          for (const auto& entry : entries) {
                            if (auto refused = non_finite(entry.value, entry.key)) return refused;
                          }
                          return std::nullopt;
                        },
                        [](const auto&) -> std::optional<PsdExportError> { return std::nullopt; },
                    },
                    value.value());
}

// Clamps to 2147483647, so 3000000000 becomes 2147483647; the input is unsigned, so there is no
// lower clamp.
std::int32_t saturate_i32(std::uint64_t v) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Built anew on each call, so every paragraph run and the default run data get their own copy.
Dict adjustments() {
  return Dict{{"Axis", Array{1.0, 0.0, 1.0}}, {"XY", Array{0.0, 0.0}}};
}

// Only the justification varies. engine_data_tree uses one result for every paragraph run and for
// the normal paragraph sheet of both resource dictionaries. Floats under fixed-decimal keys keep a
// decimal point ("Zone" 36.0 → "36.0"), and integers print plainly.
EngineValue paragraph_properties(std::int32_t justification) {
  return Dict{
      {"Justification", justification},
      {"FirstLineIndent", 0.0},
      {"StartIndent", 0.0},
      {"EndIndent", 0.0},
      {"SpaceBefore", 0.0},
      {"SpaceAfter", 0.0},
      {"AutoHyphenate", true},
      {"HyphenatedWordSize", 6},
      {"PreHyphen", 2},
      {"PostHyphen", 2},
      {"ConsecutiveHyphens", 8},
      {"Zone", 36.0},
      {"WordSpacing", Array{0.8, 1.0, 1.33}},
      {"LetterSpacing", Array{0.0, 0.0, 0.0}},
      {"GlyphSpacing", Array{1.0, 1.0, 1.0}},
      {"AutoLeading", 1.2},
      {"LeadingType", 0},
      {"Hanging", false},
      {"Burasagari", false},
      {"KinsokuOrder", 0},
      {"EveryLineComposer", false},
  };
}

// Packed as color_type_values reads them: alpha in the top byte, red in the lowest. The first
// gives Values [1.0 0.0 0.0 0.0]. The second sets alpha and the byte at bit 16, which
// color_type_values reads as blue, giving [1.0 0.0 0.0 1.0].
constexpr std::uint32_t kOpaqueBlack = 0xFF000000;
constexpr std::uint32_t kOpaqueBlue = 0xFFFF0000;

// The normal style sheet; only the font index varies. "AutoLeading" is a boolean here but a float
// in paragraph_properties; each dictionary's values are independent.
EngineValue style_sheet_data(std::int32_t font) {
  return Dict{
      {"Font", font},
      {"FontSize", 12.0},
      {"FauxBold", false},
      {"FauxItalic", false},
      {"AutoLeading", true},
      {"Leading", 0.0},
      {"HorizontalScale", 1.0},
      {"VerticalScale", 1.0},
      {"Tracking", 0},
      {"AutoKerning", true},
      {"Kerning", 0},
      {"BaselineShift", 0.0},
      {"FontCaps", 0},
      {"FontBaseline", 0},
      {"Underline", false},
      {"Strikethrough", false},
      {"Ligatures", true},
      {"DLigatures", false},
      {"BaselineDirection", 2},
      {"Tsume", 0.0},
      {"StyleRunAlignment", 2},
      {"Language", 0},
      {"NoBreak", false},
      {"FillColor", color_type_values(kOpaqueBlack)},
      {"StrokeColor", color_type_values(kOpaqueBlack)},
      {"FillFlag", true},
      {"StrokeFlag", false},
      {"FillFirst", true},
      {"YUnderline", 1},
      {"OutlineWidth", 1.0},
      {"CharacterDirection", 0},
      {"HindiNumbers", false},
      {"Kashida", 1},
      {"DiacriticPos", 2},
  };
}

// One kinsoku set holds its name and its two character lists. Keep and Hanging are the same
// strings in every set built here.
EngineValue kinsoku(const char* name, const char* no_start, const char* no_end) {
  return Dict{
      {"Name", name}, {"NoStart", no_start}, {"NoEnd", no_end},
      {"Keep", "―‥"}, {"Hanging", "、。.,"},
  };
}

}  // namespace

// Scans in entry order, so with a duplicate key the first one wins. A missing key gives null, and
// so does a value that is not a dictionary.
const EngineValue* EngineValue::find(std::string_view key) const {
  const auto* entries = get<Dict>();
  if (entries == nullptr) return nullptr;
  for (const auto& e : *entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string serialize_float(double value, std::string_view key) {
  // Takes the decimal form for a fixed-decimal key, a fractional value or a non-finite one. NaN
  // and the infinities get words here, though encode_engine_data refuses them before writing.
  if (is_fixed_decimal_key(key) || value != std::trunc(value) || !std::isfinite(value)) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Five decimals, then trailing zeros are cut while more than one digit follows the point: 12.0
    // → "12.00000" → "12.0", 0.583 → "0.583", 128/255 → "0.50196". A finite value always gets a
    // point in this form, so point is never npos.
    std::string text = fmt::format("{:.5f}", value);
    const std::size_t point = text.find('.');
    while (text.size() > point + 2 && text.back() == '0')
      text.pop_back();
    return text;
  }
  // A whole value outside the 32-bit range saturates before the cast, so 5e9 gives "2147483647".
  // -0.0 counts as whole and prints "0".
  if (value >= 2147483647.0) return "2147483647";
  if (value <= -2147483648.0) return "-2147483648";
  return fmt::format("{}", static_cast<std::int32_t>(value));
}

void write_value(PsdWriter& w, const EngineValue& value, int depth, bool inline_value,
                 std::string_view key) {
  // Under a key, a scalar or array follows after one space, as in /FontSize 12.0, and a dictionary
  // follows after an LF. Any other value starts at depth tabs. A dictionary body writes no leading
  // tabs, so an inline one opens << at the start of its line.
  if (inline_value) {
    w.write_u8(value.get<Dict>() != nullptr ? '\n' : ' ');
  } else {
    put_tabs(w, depth);
  }
  write_body(w, value, depth, key);
}

// Converts line ends to the engine's CR: "a\r\nb\nc" → "a\rb\rc\r". A lone CR stays one CR. A
// final line end still gets the closing CR appended ("a\n" → "a\r\r", an empty last paragraph),
// and empty text becomes "\r". No step makes a character longer, so the reserve covers the output.
std::string engine_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\r';
    } else if (c == '\n') {
      out += '\r';
    } else {
      out += c;
    }
  }
  out += '\r';
  return out;
}

// Counts UTF-16 units, so a code point above U+FFFF counts 2: "a\r", then "b", U+1F600 and "\r",
// gives [2, 4]. Each CR closes a paragraph and counts in it. A tail with no closing CR is added
// too, and empty input gives an empty list.
std::vector<std::int32_t> paragraph_lengths(std::string_view engine_text) {
  std::vector<std::int32_t> lengths;
  std::uint64_t current = 0;
  for_each_code_point(engine_text, [&](char32_t cp) {
    current += utf16_units(cp);
    if (cp == U'\r') {
      lengths.push_back(saturate_i32(current));
      current = 0;
    }
  });
  if (current != 0) lengths.push_back(saturate_i32(current));
  return lengths;
}

EngineValue color_type_values(std::uint32_t rgba) {
  // Reads alpha from the top byte and red, green and blue from the lowest three bytes upward, then
  // lists them alpha first. 0xFF000080 gives [1.0 0.50196 0.0 0.0], since red 0x80 is 128/255;
  // "Values" is a fixed-decimal key, so zeros print "0.0".
  auto channel = [&](int shift) { return static_cast<double>((rgba >> shift) & 0xFF) / 255.0; };
  return Dict{{"Type", 1}, {"Values", Array{channel(24), channel(0), channel(8), channel(16)}}};
}

// Only the family name varies; the other three fields are fixed zeros.
EngineValue font_descriptor(std::string_view family) {
  return Dict{{"Name", std::string(family)}, {"Script", 0}, {"FontType", 0}, {"Synthetic", 0}};
}

EngineValue resource_dict(const Array& font_set, const EngineValue& paragraph_properties,
                          const EngineValue& style_sheet_data) {
  // The given font set, paragraph properties and style sheet go into the result; the kinsoku and
  // mojikumi sets and the sub- and superscript factors are fixed.
  return Dict{
      {"KinsokuSet",
       Array{kinsoku("PhotoshopKinsokuHard",
                     "、。，．・：；？！ー―’”）〕］｝〉》」』】ヽヾゝゞ々ぁぃぅぇぉっゃゅょゎァィゥ"
                     "ェォッャュョヮヵヶ゛゜?!)]},.:;℃℉¢％‰",
                     "‘“（〔［｛〈《「『【([{￥＄£＠§〒＃"),
             kinsoku("PhotoshopKinsokuSoft", "、。，．・：；？！’”）〕］｝〉》」』】ヽヾゝゞ々",
                     "‘“（〔［｛〈《「『【")}},
      {"MojiKumiSet", Array{Dict{{"InternalName", "Photoshop6MojiKumiSet1"}},
                            Dict{{"InternalName", "Photoshop6MojiKumiSet2"}},
                            Dict{{"InternalName", "Photoshop6MojiKumiSet3"}},
                            Dict{{"InternalName", "Photoshop6MojiKumiSet4"}}}},
      {"TheNormalStyleSheet", 0},
      {"TheNormalParagraphSheet", 0},
      {"ParagraphSheetSet", Array{Dict{{"Name", "Normal RGB"},
                                       {"DefaultStyleSheet", 0},
                                       {"Properties", paragraph_properties}}}},
      {"StyleSheetSet", Array{Dict{{"Name", "Normal RGB"}, {"StyleSheetData", style_sheet_data}}}},
      {"FontSet", font_set},
      {"SuperscriptSize", 0.583},
      {"SuperscriptPosition", 0.333},
      {"SubscriptSize", 0.583},
      {"SubscriptPosition", 0.333},
      {"SmallCapSize", 0.7},
  };
}

EngineValue engine_data_tree(const TextEngineSpec& text_spec) {
  // The engine text goes verbatim into Editor/Text, and its paragraph lengths drive the paragraph
  // runs.
  const std::string text = engine_text(text_spec.text);
  const std::vector<std::int32_t> lengths = paragraph_lengths(text);
  // The sum is the text's UTF-16 length, which is the length of the single style run. engine_text
  // always ends in a CR, so there is at least one paragraph.
  std::uint64_t total = 0;
  for (auto l : lengths)
    total += static_cast<std::uint64_t>(l);

  // Vertical text gives WritingDirection 2 and Procession 1, horizontal text 0 and 0; the shape
  // and its lines share the same direction.
  const std::int32_t writing_direction = text_spec.vertical ? 2 : 0;
  const std::int32_t procession = text_spec.vertical ? 1 : 0;
  // A font index above 2147483647 saturates instead of turning negative; it is not checked against
  // the size of fonts.
  const auto font = saturate_i32(text_spec.font_index);
  std::int32_t justification = 0;
  // Maps to the engine's codes: Left 0, Right 1, Center 2, so Center and Right do not follow the
  // enum's order.
  switch (text_spec.justification) {
    case Justification::Left:
      justification = 0;
      break;
    case Justification::Center:
      justification = 2;
      break;
    case Justification::Right:
      justification = 1;
      break;
  }
  const EngineValue properties = paragraph_properties(justification);

  Array paragraphs;
  paragraphs.reserve(lengths.size());
  // Every paragraph run gets the same properties. RunArray and RunLengthArray end up the same
  // length, which pairs run i with paragraph i.
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    paragraphs.push_back(
        Dict{{"ParagraphSheet", Dict{{"DefaultStyleSheet", 0}, {"Properties", properties}}},
             {"Adjustments", adjustments()}});
  }
  Array run_lengths(lengths.begin(), lengths.end());

  // The layer's own character settings for its one style run; FontSize is a fixed-decimal key, so
  // a size of 24 prints "24.0".
  EngineValue style_run_data = Dict{
      {"Font", font},
      {"FontSize", text_spec.font_size},
      {"FauxBold", text_spec.faux_bold},
      {"FauxItalic", text_spec.faux_italic},
      {"AutoKerning", true},
      {"Kerning", 0},
      {"FillColor", color_type_values(text_spec.fill_color)},
  };

  // One text shape whose box spans 0,0 to box_width, box_height under an identity transform; its
  // Lines list is left empty.
  EngineValue shapes = Dict{
      {"WritingDirection", writing_direction},
      {"Children",
       Array{Dict{
           {"ShapeType", 1},
           {"Procession", procession},
           {"Lines", Dict{{"WritingDirection", writing_direction}, {"Children", Array{}}}},
           {"Cookie",
            Dict{{"Photoshop", Dict{{"ShapeType", 1},
                                    {"BoxBounds", Array{0.0, 0.0, text_spec.box_width, text_spec.box_height}},
                                    {"Base", Dict{{"ShapeType", 1},
                                                  {"TransformPoint0", Array{1.0, 0.0}},
                                                  {"TransformPoint1", Array{0.0, 1.0}},
                                                  {"TransformPoint2", Array{0.0, 0.0}}}}}}}},
       }}},
  };

  // The default run data hold empty properties and style sheet data, while the explicit runs carry
  // the layer's values.
  EngineValue engine_dict = Dict{
      {"Editor", Dict{{"Text", text}}},
      {"ParagraphRun",
       Dict{{"DefaultRunData",
             Dict{{"ParagraphSheet", Dict{{"DefaultStyleSheet", 0}, {"Properties", Dict{}}}},
                  {"Adjustments", adjustments()}}},
            {"RunArray", std::move(paragraphs)},
            {"RunLengthArray", std::move(run_lengths)},
            {"IsJoinable", 1}}},
      {"StyleRun",
       Dict{{"DefaultRunData", Dict{{"StyleSheet", Dict{{"StyleSheetData", Dict{}}}}}},
            {"RunArray", Array{Dict{{"StyleSheet", Dict{{"StyleSheetData", style_run_data}}}}}},
            {"RunLengthArray", Array{saturate_i32(total)}},
            {"IsJoinable", 2}}},
      {"GridInfo", Dict{{"GridIsOn", false},
                        {"ShowGrid", false},
                        {"GridSize", 18.0},
                        {"GridLeading", 22.0},
                        {"GridColor", color_type_values(kOpaqueBlue)},
                        {"GridLeadingFillColor", color_type_values(kOpaqueBlue)},
                        {"AlignLineHeightToGridFlags", false}}},
      {"AntiAlias", 4},
      {"UseFractionalGlyphWidths", true},
      {"Rendered", Dict{{"Version", 1}, {"Shapes", std::move(shapes)}}},
  };

  // Every family of the page is listed, so the layer's font index points into this shared list.
  Array font_set;
  font_set.reserve(text_spec.fonts.size());
  for (const auto& family : text_spec.fonts)
    font_set.push_back(font_descriptor(family));
  const EngineValue sheet = style_sheet_data(font);

  // ResourceDict and DocumentResources come from two calls with the same arguments, so their
  // content is equal.
  return Dict{
      {"EngineDict", std::move(engine_dict)},
      {"ResourceDict", resource_dict(font_set, properties, sheet)},
      {"DocumentResources", resource_dict(font_set, properties, sheet)},
  };
}

tl::expected<std::vector<std::uint8_t>, PsdExportError> encode_engine_data(
    const TextEngineSpec& text_spec) {
  const EngineValue tree = engine_data_tree(text_spec);
  // Checked whole before the first byte, so that a refused layer writes nothing.
  if (auto refused = non_finite(tree, {})) return tl::make_unexpected(std::move(*refused));
  // The root goes out at depth 0 and not inline, so there are no leading tabs and the bytes begin
  // with "<<"; the final LF follows its closing >>.
  PsdWriter w;
  write_value(w, tree, 0, false, {});
  w.write_u8('\n');
  return std::move(w).take();
}

}  // namespace tovana::psd
