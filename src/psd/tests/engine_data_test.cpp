/*
 * Checks the engine-data text encoder in layers: number formatting by key, line-break handling
 * with UTF-16 paragraph lengths, the run arrays that engine_data_tree builds, the byte layout from
 * write_value, colour values, and finally a whole encoded layer compared byte for byte with a
 * golden file. The helpers build a spec with a fixed size and box, serialise one value through a
 * fresh PsdWriter at depth 0, and read RunLengthArray entries back out of a tree. Many tests count
 * substrings of the full output instead of parsing it, so they pin both the values and the exact
 * tab-and-newline framing around them.
 */
#include "psd/engine_data.hpp"
#include "psd/tests/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tovana::psd {
namespace {

using testing::Bytes;
using testing::bytes_of;

// Copies the bytes one for one into a std::string, so written output, including the raw UTF-16
// bytes, can be compared with string literals.
std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Passes the key along because number formatting depends on it: 3.0 is written "3.0" under
// BoxBounds but "3" under no key.
std::string written(const EngineValue& v, std::string_view key = {}) {
  PsdWriter w;
  write_value(w, v, 0, false, key);
  return as_text(w.bytes());
}

// Fixes size 24 and a 100 by 40.25 box so that later tests can search for those exact numbers;
// every other field keeps its TextEngineSpec default.
TextEngineSpec spec_with_text(std::string text) {
  TextEngineSpec text_spec;
  text_spec.text = std::move(text);
  text_spec.font_size = 24;
  text_spec.box_width = 100;
  text_spec.box_height = 40.25;
  return text_spec;
}

// Follows EngineDict, then the named run, then RunLengthArray, dereferencing each lookup
// unchecked, so it is only used on trees of the expected shape.
std::vector<std::int32_t> run_lengths(const EngineValue& tree, const char* run) {
  const auto* array =
      tree.find("EngineDict")->find(run)->find("RunLengthArray")->get<EngineValue::Array>();
  std::vector<std::int32_t> out;
  for (const auto& v : *array)
    out.push_back(*v.get<std::int32_t>());
  return out;
}

// Restarts the search one byte past each hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// Some keys keep ".0" on whole numbers and others, like Kerning or no key, drop it; fractions keep
// at most five decimals; huge values clamp to the int32 range; values that round to zero print
// "0.0".
TEST(SerializeFloat, Table) {
  struct Case {
    double value;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {12, "FontSize", "12.0"},
      {0.5, "", "0.5"},
      {0.583, "", "0.583"},
      {1.33, "WordSpacing", "1.33"},
      {128.0 / 255.0, "Values", "0.50196"},
      {-0.25, "", "-0.25"},
      {3.0, "", "3"},
      {3.0, "Kerning", "3"},
      {3.0, "BoxBounds", "3.0"},
      {0.0, "XY", "0.0"},
      {0.015625, "Values", "0.01562"},  // an exact tie rounds to even
      {0.046875, "Values", "0.04688"},
      {1e12, "", "2147483647"},
      {-1e12, "", "-2147483648"},
      {0.000001, "", "0.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serialize_float(c.value, c.key), c.expected) << c.value << " under " << c.key;
}

TEST(EngineText, LineBreaksBecomeCrAndParagraphsCountUtf16) {
  // Each of \r\n, \r and \n becomes a single \r, and a closing \r is always appended, so
  // "a\r\nb\rc\nd" yields four paragraphs of one letter plus \r, length 2 each.
  EXPECT_EQ(engine_text("a\r\nb\rc\nd"), "a\rb\rc\rd\r");
  EXPECT_EQ(paragraph_lengths(engine_text("a\r\nb\rc\nd")),
            (std::vector<std::int32_t>{2, 2, 2, 2}));
  // Even empty text gives one paragraph holding only the closing \r.
  EXPECT_EQ(engine_text(""), "\r");
  // Lengths count UTF-16 units, so in the case below x, the two-unit emoji and \r make 4.
  EXPECT_EQ(paragraph_lengths("\r"), (std::vector<std::int32_t>{1}));
  // The lone \n and the \r\n are two breaks, plus the appended one makes three.
  EXPECT_EQ(engine_text("\n\r\n"), "\r\r\r");
  // U+1F600 takes a surrogate pair.
  EXPECT_EQ(paragraph_lengths(engine_text("x\xF0\x9F\x98\x80\ny")),
            (std::vector<std::int32_t>{4, 2}));
}

TEST(EngineData, RunsFollowTheParagraphs) {
  // The tree stores the normalised text, one ParagraphRun entry per paragraph and a single
  // StyleRun spanning all 8 units.
  auto tree = engine_data_tree(spec_with_text("a\r\nb\rc\nd"));
  EXPECT_EQ(*tree.find("EngineDict")->find("Editor")->find("Text")->get<std::string>(),
            "a\rb\rc\rd\r");
  EXPECT_EQ(run_lengths(tree, "ParagraphRun"), (std::vector<std::int32_t>{2, 2, 2, 2}));
  EXPECT_EQ(run_lengths(tree, "StyleRun"), (std::vector<std::int32_t>{8}));
  EXPECT_EQ(tree.find("EngineDict")
                ->find("ParagraphRun")
                ->find("RunArray")
                ->get<EngineValue::Array>()
                ->size(),
            4u);

  // Empty text still produces one paragraph of length 1, so neither run array is ever empty.
  auto empty = engine_data_tree(spec_with_text(""));
  EXPECT_EQ(run_lengths(empty, "ParagraphRun"), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(run_lengths(empty, "StyleRun"), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(empty.find("EngineDict")
                ->find("ParagraphRun")
                ->find("RunArray")
                ->get<EngineValue::Array>()
                ->size(),
            1u);

  // One astral character is 2 units plus the closing \r, so both runs are 3 long.
  auto astral = engine_data_tree(spec_with_text("\xF0\x9F\x98\x80"));
  EXPECT_EQ(run_lengths(astral, "ParagraphRun"), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(run_lengths(astral, "StyleRun"), (std::vector<std::int32_t>{3}));
}

TEST(EngineData, StringsAreUtf16WithParenthesesAndBackslashesEscaped) {
  // After 0xFE 0xFF the text follows as big-endian UTF-16 units, and each 0x28, 0x29 or 0x5C byte
  // gets a backslash before it, while the \r unit 0x00 0x0D is left alone.
  EXPECT_EQ(
      written(EngineValue(std::string("(a)\r"))),
      as_text({'(', 0xFE, 0xFF, 0x00, 0x5C, 0x28, 0x00, 0x61, 0x00, 0x5C, 0x29, 0x00, 0x0D, ')'}));
  // U+5C71 has the high byte 0x5C.
  EXPECT_EQ(written(EngineValue(std::string("\xE5\xB1\xB1"))),
            as_text({'(', 0xFE, 0xFF, 0x5C, 0x5C, 0x71, ')'}));
  // The same escaped bytes must occur inside a full encoding, which ties the whole encoder to this
  // string writer.
  const auto all = encode_engine_data(spec_with_text("(a)")).value();
  const Bytes text = {'(',  0xFE, 0xFF, 0x00, 0x5C, 0x28, 0x00,
                      0x61, 0x00, 0x5C, 0x29, 0x00, 0x0D, ')'};
  EXPECT_NE(std::search(all.begin(), all.end(), text.begin(), text.end()), all.end());
}

TEST(EngineData, WriteValueLayout) {
  using Array = EngineValue::Array;
  using Dict = EngineValue::Dict;
  // Arrays of scalars stay on one line with spaces, and an empty one still holds one space; under
  // XY 1.0 keeps its ".0", without a key it does not.
  EXPECT_EQ(written(Array{}), "[ ]");
  EXPECT_EQ(written(Array{1, 2}), "[ 1 2 ]");
  EXPECT_EQ(written(Array{1.0, 0.5}, "XY"), "[ 1.0 0.5 ]");
  EXPECT_EQ(written(Array{1.0, 0.5}), "[ 1 0.5 ]");
  // A dictionary value starts on a new line with an unindented "<<", its entries sit one tab
  // deeper than the key that holds it and its ">>" at that key's indent; an array of dictionaries
  // breaks onto lines instead of staying inline.
  EXPECT_EQ(written(Dict{}), "<<\n>>");
  EXPECT_EQ(
      written(Dict{{"A", 1}, {"B", Dict{{"C", true}}}, {"D", Array{Dict{{"E", false}}}}}),
      "<<\n\t/A 1\n\t/B\n<<\n\t\t/C true\n\t>>\n\t/D [\n\t\t<<\n\t\t\t/E false\n\t\t>>\n\t]\n>>");
}

TEST(EngineData, FontSizeBoxAndEmptyFontSet) {
  const auto out = as_text(encode_engine_data(spec_with_text("Hi")).value());
  // Only the spec's own size prints 24.0.
  EXPECT_EQ(occurrences(out, "\t/FontSize 24.0\n"), 1u);
  EXPECT_EQ(occurrences(out, "\t/FontSize 12.0\n"), 2u) << "the normal style sheet, twice";
  EXPECT_EQ(occurrences(out, "\t/BoxBounds [ 0.0 0.0 100.0 40.25 ]\n"), 1u);
  // With no fonts given, both FontSet arrays are empty and each Font reference is index 0.
  EXPECT_EQ(occurrences(out, "\t/FontSet [ ]\n"), 2u);
  EXPECT_EQ(occurrences(out, "\t/Font 0\n"), 3u);
  // The first 40 bytes pin the opening nesting up to the Editor text, the last 8 the closing
  // nesting.
  EXPECT_EQ(out.substr(0, 40), "<<\n\t/EngineDict\n<<\n\t\t/Editor\n<<\n\t\t\t/Text");
  EXPECT_EQ(out.substr(out.size() - 8), "\n\t>>\n>>\n");
}

TEST(EngineData, DirectionAndJustification) {
  auto text_spec = spec_with_text("x");
  const auto horizontal = as_text(encode_engine_data(text_spec).value());
  // Horizontal text writes 0 for direction, procession and justification; vertical changes
  // direction to 2 and procession to 1, and every Justification occurrence follows the chosen
  // value.
  EXPECT_EQ(occurrences(horizontal, "/WritingDirection 0\n"), 2u);
  EXPECT_EQ(occurrences(horizontal, "/Procession 0\n"), 1u);
  EXPECT_EQ(occurrences(horizontal, "/Justification 0\n"), 3u);
  text_spec.vertical = true;
  text_spec.justification = Justification::Right;
  const auto vertical = as_text(encode_engine_data(text_spec).value());
  EXPECT_EQ(occurrences(vertical, "/WritingDirection 2\n"), 2u);
  EXPECT_EQ(occurrences(vertical, "/Procession 1\n"), 1u);
  EXPECT_EQ(occurrences(vertical, "/Justification 1\n"), 3u);
  text_spec.justification = Justification::Center;
  EXPECT_EQ(occurrences(as_text(encode_engine_data(text_spec).value()), "/Justification 2\n"), 3u);
}

TEST(EngineData, Colours) {
  // The colour holds alpha in its top byte and red in its lowest; Values lists alpha, red, green,
  // blue, each byte over 255, so 0x80 gives 128/255, written 0.50196.
  EXPECT_EQ(written(color_type_values(0xFF000000)),
            "<<\n\t/Type 1\n\t/Values [ 1.0 0.0 0.0 0.0 ]\n>>");
  EXPECT_EQ(written(color_type_values(0xFFFF0000)),
            "<<\n\t/Type 1\n\t/Values [ 1.0 0.0 0.0 1.0 ]\n>>");
  EXPECT_EQ(written(color_type_values(0x80FF8000)),
            "<<\n\t/Type 1\n\t/Values [ 0.50196 0.0 0.50196 1.0 ]\n>>");
}

// The reference layer of the golden file: two paragraphs, two fonts with the second chosen,
// 24 pixels, a box of 100 × 40.25, the colour R 204 G 102 B 51, centred, horizontal. The file
// was written out by hand from the layout of the format, not by this code.
TEST(EngineData, ReferenceLayerMatchesTheGoldenFile) {
  TextEngineSpec text_spec;
  text_spec.text = "Hello\nworld";
  text_spec.fonts = {"Comic Neue", "Noto Sans CJK JP"};
  text_spec.font_index = 1;
  text_spec.font_size = 24;
  text_spec.box_width = 100;
  text_spec.box_height = 40.25;
  // By the byte order shown in the Colours test, this is the red 204, green 102, blue 51 of the
  // golden layer.
  text_spec.fill_color = 0xFF3366CC;
  text_spec.justification = Justification::Center;
  // ASSERT_TRUE stops the test at once if the file cannot be opened, rather than comparing against
  // an empty buffer.
  std::ifstream in(TOVANA_PSD_TEST_DATA "/engine_data_reference.bin", std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file";
  const Bytes golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Bytes out = encode_engine_data(text_spec).value();
  // std::mismatch stops at the first differing byte or at the end of the shorter range; equality
  // needs both iterators at their ends, so an output that matches only a prefix still fails.
  const auto [a, b] = std::mismatch(out.begin(), out.end(), golden.begin(), golden.end());
  const auto at = static_cast<std::size_t>(a - out.begin());
  // The message shows up to 60 bytes from the first difference on each side, with min keeping both
  // slices within their buffers.
  EXPECT_TRUE(a == out.end() && b == golden.end())
      << "first difference at byte " << at << ": written "
      << as_text(Bytes(out.begin() + std::min(at, out.size()),
                       out.begin() + std::min(at + 60, out.size())))
      << " expected "
      << as_text(Bytes(golden.begin() + std::min(at, golden.size()),
                       golden.begin() + std::min(at + 60, golden.size())));
}

}  // namespace
}  // namespace tovana::psd
