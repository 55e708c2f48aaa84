/*
 * Tests type-tool blocks and descriptor writing by their bytes. A fixed text metadata is encoded,
 * and each test either reads fixed offsets with Cursor or searches the output for byte sequences
 * composed with cat. The helpers id and f64 rebuild the wire forms of descriptor ids and doubles
 * for those sequences. Error tests check both the message text and the bytes the writer had
 * already appended when it failed.
 */
#include "psd/descriptor.hpp"
#include "psd/tests/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tovana::psd {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::cat;
using testing::Cursor;

// A horizontal text with known bounds, transform and text index, which each test adjusts field by
// field.
PsdTextMetadata metadata() {
  PsdTextMetadata m;
  m.text = "Hello";
  m.fonts = {"Comic Neue"};
  m.left = 10;
  m.top = 20;
  m.right = 110;
  m.bottom = 60;
  m.tx = 10;
  m.ty = 20;
  m.font_size = 24;
  m.box_width = 100;
  m.box_height = 40;
  m.text_index = 3;
  m.fill_color = 0xFF000000;
  return m;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Matches may overlap, since each search restarts one byte after the previous hit.
std::size_t count_of(const Bytes& haystack, const Bytes& needle) {
  std::size_t n = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it)
    ++n;
  return n;
}

// Mirrors the id form for the ids used here: a 4-byte id other than "warp" gets length 0, any
// other id its size. Sizes stay below 256, so only the low byte is set.
Bytes id(std::string_view s) {
  return cat({{0, 0, 0, static_cast<std::uint8_t>(s.size() == 4 && s != "warp" ? 0 : s.size())},
              bytes_of(s)});
}

// The double's bit pattern, high byte first, as write_f64 lays it out.
Bytes f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes out;
  for (int i = 7; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

TEST(TypeTool, TextDescriptorFollowsVersionsAndTransform) {
  auto data = type_tool_data(metadata());
  ASSERT_TRUE(data) << data.error().text();
  Cursor c{*data};
  EXPECT_EQ(c.u16(), 1);
  // Bytes 2 to 50 are six doubles: 1, 0, 0, 1, then tx 10 and ty 20 from the metadata.
  const Bytes transform(data->begin() + 2, data->begin() + 50);
  EXPECT_EQ(transform, cat({f64(1), f64(0), f64(0), f64(1), f64(10), f64(20)}));
  c.at = 50;
  // At offset 50 come a 16-bit 50 and a 32-bit 16 ahead of the text descriptor.
  EXPECT_EQ(c.u16(), 50);
  EXPECT_EQ(c.u32(), 16u);
  // The text descriptor opens with an empty Unicode name (count 1, one zero unit), class id TxLr,
  // 8 items, and a first item keyed "Txt " of type TEXT: 6 + 8 + 4 + 8 + 4 = 30 bytes.
  const Bytes prefix(data->begin() + 56, data->begin() + 56 + 6 + 8 + 4 + 8 + 4);
  EXPECT_EQ(prefix, cat({{0, 0, 0, 1, 0, 0},
                         {0, 0, 0, 0},
                         bytes_of("TxLr"),
                         {0, 0, 0, 8},
                         {0, 0, 0, 0},
                         bytes_of("Txt "),
                         bytes_of("TEXT")}));
  // The whole block ends on a multiple of 4 bytes.
  EXPECT_EQ(data->size() % 4, 0u);
}

TEST(TypeTool, ItemsAndIdsAsWritten) {
  auto data = type_tool_data(metadata());
  ASSERT_TRUE(data);
  // The count is 6: the five units of "Hello" plus the closing zero unit.
  const Bytes text_item =
      cat({bytes_of("TEXT"), {0, 0, 0, 6}, {0, 'H', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0}});
  EXPECT_TRUE(contains(*data, text_item));
  EXPECT_TRUE(
      contains(*data, cat({id("textGridding"), bytes_of("enum"), id("textGridding"), id("None")})));
  EXPECT_TRUE(contains(*data, cat({id("Ornt"), bytes_of("enum"), id("Ornt"), id("Hrzn")})));
  EXPECT_TRUE(
      contains(*data, cat({id("AntA"), bytes_of("enum"), id("Annt"), id("antiAliasSharp")})));
  EXPECT_TRUE(contains(*data, cat({id("TextIndex"), bytes_of("long"), {0, 0, 0, 3}})));
  // The engine data item is type tdta with a 32-bit byte count, compared with encode_engine_data
  // run on the same metadata.
  const Bytes engine = encode_engine_data(engine_spec(metadata())).value();
  const auto n = static_cast<std::uint32_t>(engine.size());
  EXPECT_TRUE(
      contains(*data, cat({id("EngineData"),
                           bytes_of("tdta"),
                           {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                           engine})));
  // The bounds descriptor: key, "Objc", empty name, class id, count 4, then four pixel items.
  const Bytes bounds = cat({id("bounds"),
                            bytes_of("Objc"),
                            {0, 0, 0, 1, 0, 0},
                            id("bounds"),
                            {0, 0, 0, 4},
                            id("Left"),
                            bytes_of("UntF#Pxl"),
                            f64(10),
                            id("Top "),
                            bytes_of("UntF#Pxl"),
                            f64(20),
                            id("Rght"),
                            bytes_of("UntF#Pxl"),
                            f64(110),
                            id("Btom"),
                            bytes_of("UntF#Pxl"),
                            f64(60)});
  EXPECT_EQ(count_of(*data, bounds), 2u) << "in the text and the warp descriptors";
  EXPECT_TRUE(contains(*data, cat({id("boundingBox"),
                                   bytes_of("Objc"),
                                   {0, 0, 0, 1, 0, 0},
                                   id("boundingBox"),
                                   {0, 0, 0, 4}})));
  // The warp descriptor after its versions.
  EXPECT_TRUE(contains(*data, cat({{0, 1, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0},
                                   id("warp"),
                                   {0, 0, 0, 6},
                                   id("warpStyle"),
                                   bytes_of("enum"),
                                   id("warpStyle"),
                                   id("warpNone"),
                                   id("warpValue"),
                                   bytes_of("doub"),
                                   f64(0),
                                   id("warpPerspective"),
                                   bytes_of("doub"),
                                   f64(0),
                                   id("warpPerspectiveOther"),
                                   bytes_of("doub"),
                                   f64(0),
                                   id("warpRotate"),
                                   bytes_of("enum"),
                                   id("Ornt"),
                                   id("Hrzn")})));
}

TEST(TypeTool, VerticalTextIsVrtcUnderBothOrientations) {
  auto m = metadata();
  m.vertical = true;
  auto data = type_tool_data(m);
  ASSERT_TRUE(data);
  EXPECT_TRUE(contains(*data, cat({id("Ornt"), bytes_of("enum"), id("Ornt"), id("Vrtc")})));
  EXPECT_TRUE(contains(*data, cat({id("warpRotate"), bytes_of("enum"), id("Ornt"), id("Vrtc")})));
  EXPECT_FALSE(contains(*data, bytes_of("Hrzn")));
}

TEST(TypeTool, TrailingBoundsAreRoundedWhileDescriptorsKeepTheFloats) {
  auto m = metadata();
  m.left = 10.5;
  m.top = -0.5;
  m.right = 20.49;
  m.bottom = 30.5;
  auto data = type_tool_data(m);
  ASSERT_TRUE(data);
  Cursor c{*data};
  // The last 16 bytes are the rounded bounds as int32 in the order top, left, bottom, right.
  c.at = data->size() - 16;
  // Halves round away from zero, so −0.5 gives −1, 10.5 gives 11 and 30.5 gives 31, while 20.49
  // gives 20.
  EXPECT_EQ(c.i32(), -1);  // top
  EXPECT_EQ(c.i32(), 11);  // left
  EXPECT_EQ(c.i32(), 31);  // bottom
  EXPECT_EQ(c.i32(), 20);  // right
  const Bytes floats = cat({id("Left"), bytes_of("UntF#Pxl"), f64(10.5), id("Top "),
                            bytes_of("UntF#Pxl"), f64(-0.5), id("Rght"), bytes_of("UntF#Pxl"),
                            f64(20.49), id("Btom"), bytes_of("UntF#Pxl"), f64(30.5)});
  // Without a key in front, the four float items match three times, and each match keeps 10.5,
  // −0.5, 20.49 and 30.5 unrounded.
  EXPECT_EQ(count_of(*data, floats), 3u);
}

TEST(TypeTool, TrailingBoundsClampAndNaNIsZero) {
  auto m = metadata();
  m.left = std::nan("");
  m.top = -1e300;
  m.right = 1e300;
  m.bottom = 2147483647.4;
  auto data = type_tool_data(m);
  ASSERT_TRUE(data);
  Cursor c{*data};
  c.at = data->size() - 16;
  // Top −1e300 clamps to the minimum and NaN left becomes 0. Bottom 2147483647.4 rounds to the
  // maximum, and right 1e300 clamps to it.
  EXPECT_EQ(c.i32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(c.i32(), 0);
  EXPECT_EQ(c.i32(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(c.i32(), std::numeric_limits<std::int32_t>::max());
}

// The engine data is text: a size or box that is not finite would be written as a word that no
// reader takes for a number, so the block is refused instead.
TEST(TypeTool, ANonFiniteSizeOrBoxIsRefused) {
  // Each case names its field by member pointer, so one loop can set any of them on a fresh
  // metadata.
  struct Case {
    double PsdTextMetadata::*field;
    double value;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {&PsdTextMetadata::font_size, std::nan(""),
       "engine data value FontSize must be finite, got nan"},
      {&PsdTextMetadata::font_size, inf, "engine data value FontSize must be finite, got inf"},
      {&PsdTextMetadata::box_width, -inf, "engine data value BoxBounds must be finite, got -inf"},
      {&PsdTextMetadata::box_height, std::nan(""),
       "engine data value BoxBounds must be finite, got nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = metadata();
    m.*c.field = c.value;
    auto data = type_tool_data(m);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().is<PsdExportError::InvalidDescriptor>());
    // The text is the InvalidDescriptor prefix followed by the message, which prints the value as
    // nan, inf or -inf.
    EXPECT_EQ(data.error().text(), std::string("invalid descriptor data: ") + c.message);
  }
}

TEST(Descriptor, InvalidIdsFail) {
  EXPECT_TRUE(validate_descriptor_id("TxLr"));
  auto empty = validate_descriptor_id("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid descriptor data: descriptor IDs must not be empty");
  // A non-ASCII id fails, and the message quotes it back byte for byte.
  auto umlaut = validate_descriptor_id("\xC3\x84");
  ASSERT_FALSE(umlaut);
  EXPECT_EQ(umlaut.error().text(),
            "invalid descriptor data: descriptor IDs must be ASCII: \"\xC3\x84\"");
}

TEST(Descriptor, EmptyClassIdFailsBeforeAnyByte) {
  PsdWriter w;
  // The empty class id is caught before the name is written, so the buffer stays empty.
  auto done = write_descriptor_object(w, DescriptorObject("", ""));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<PsdExportError::InvalidDescriptor>());
  EXPECT_EQ(w.size(), 0u);
}

TEST(Descriptor, BadKeyFailsAfterTheItemsBeforeIt) {
  PsdWriter w;
  auto object = DescriptorObject("", "Objt")
                    .with_item("good", DescriptorValue::Long{7})
                    .with_item("\xC3\x84", DescriptorValue::Long{8});
  auto done = write_descriptor_object(w, object);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "invalid descriptor data: descriptor IDs must be ASCII: \"\xC3\x84\"");
  // The bytes before the failure are the empty name, class id Objt, count 2 and the whole good
  // item; the bad key stops writing before its own id.
  EXPECT_EQ(w.bytes(), cat({{0, 0, 0, 1, 0, 0},
                            id("Objt"),
                            {0, 0, 0, 2},
                            id("good"),
                            bytes_of("long"),
                            {0, 0, 0, 7}}));

  PsdWriter e;
  // An enum whose value id is empty fails with the empty-id message, so ids inside values are
  // validated too.
  auto bad_enum = DescriptorObject("", "Objt").with_item("Ornt", DescriptorValue::Enum{"Ornt", ""});
  auto failed = write_descriptor_object(e, bad_enum);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid descriptor data: descriptor IDs must not be empty");
}

}  // namespace
}  // namespace tovana::psd
