/*
 * Tests the revisioned encoding byte for byte. It covers the shortest unsigned forms, the longer
 * forms that readers still accept, and narrowing to 16- and 32-bit fields. It also checks the
 * exact kind and text of each malformed-input error, UTF-8 fault descriptions, float bit patterns,
 * map order and repeated keys. Sample stands for a persisted record: a revision of 1 followed by
 * its fields. It is used to check a round trip, bytes left after the record, and that every
 * truncation ends in the same end-of-input error.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

namespace tovana::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A persisted record as the real types write it: its revision, then its fields in order.
struct Sample {
  bool flag = false;
  std::optional<std::string> label;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 4> colour{};
  float scale = 0;

  // The field order must match read exactly, because the encoding carries no field tags. The
  // label's string follows its presence byte only when the label is set.
  void write(Writer& w) const {
    w.revision(1);
    w.boolean(flag);
    w.presence(label.has_value());
    if (label) w.string(*label);
    w.varint(size);
    w.fixed(colour);
    w.f32(scale);
  }

  // Each TRY returns at the first failing field. A revision other than 1 is refused as a
  // Deserialize error that names the type.
  static Decoded<Sample> read(Reader& r) {
    std::uint16_t revision = TRY(r.revision());
    if (revision != 1) return make_unexpected(CodecError::invalid_revision(revision, "Sample"));
    Sample s;
    s.flag = TRY(r.boolean());
    if (TRY(r.presence())) s.label = TRY(r.string());
    s.size = TRY(r.varint());
    s.colour = TRY(r.array<4>());
    s.scale = TRY(r.f32());
    return s;
  }

  friend bool operator==(const Sample&, const Sample&) = default;
};

// This is the reference record. The size 70,000 needs the 0xFC four-byte form, and the label mixes
// three-byte and four-byte UTF-8 characters.
Bytes sample_bytes() {
  Writer w;
  Sample{true, "吹き出し 🗨", 70'000, {1, 2, 3, 4}, 1.5f}.write(w);
  return w.take();
}

// Turns a decoded value into its error, or into nothing on success, so table cases whose value
// types differ can share one signature.
template <class T>
std::optional<CodecError> error_of(const Decoded<T>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error();
}

TEST(Encoding, UnsignedFormsAreShortestAndReadBack) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each marker starts where the smaller form runs out. 250 is the last one-byte value, 251 needs
  // 0xFB plus two little-endian bytes, and 65,536 is the first value that needs 0xFC.
  const Case cases[] = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {65'535, {0xFB, 0xFF, 0xFF}},
      {65'536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFF'FFFF, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::uint64_t{1} << 32, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), c.bytes);
    Reader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

// Readers accept a wider form than the writer would choose. For example, 5 written as 0xFB 05 00
// still reads as 5, and all three bytes are consumed.
TEST(Encoding, LongerFormsThanNeededRead) {
  const Bytes forms[] = {
      {0xFB, 0x05, 0x00},
      {0xFC, 0x05, 0x00, 0x00, 0x00},
      {0xFD, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  for (const Bytes& bytes : forms) {
    Reader r(bytes);
    EXPECT_EQ(r.varint(), 5u);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Encoding, ValuesAreNarrowedToTheirFieldWidth) {
  const Bytes max16 = {0xFB, 0xFF, 0xFF};
  const Bytes over16 = {0xFC, 0x00, 0x00, 0x01, 0x00};
  const Bytes max32 = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes over32 = {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  // 65,535 fits a revision. 65,536 arrives in the 32-bit form and overflows the 16-bit field.
  // Variants likewise stop at 0xFFFFFFFF.
  EXPECT_EQ(Reader(max16).revision(), 65'535);
  EXPECT_EQ(Reader(over16).revision().error().kind(), CodecError::Kind::IntegerOverflow);
  EXPECT_EQ(Reader(max32).variant(), 0xFFFF'FFFFu);
  EXPECT_EQ(Reader(over32).variant().error().kind(), CodecError::Kind::IntegerOverflow);

  // A revision of 70,000 is refused while it is read, before the record can judge it.
  const Bytes wide_revision = {0xFC, 0x70, 0x11, 0x01, 0x00};
  // The little-endian bytes 70 11 01 00 make 0x00011170, which is 70,000. revision() fails inside
  // TRY, so Sample::read returns the overflow error before its own revision check runs.
  Reader r(wide_revision);
  EXPECT_EQ(Sample::read(r).error().message(),
            "Encountered integer which doesn't fit the target integer type during "
            "deserialization.");

  // Revision 2 fits the field but is unknown. It reaches the record's own check and comes back as
  // a Deserialize error whose text names the revision and the type.
  const Bytes revision_two = {0x02};
  Reader r2(revision_two);
  CodecError unknown = Sample::read(r2).error();
  EXPECT_EQ(unknown.kind(), CodecError::Kind::Deserialize);
  EXPECT_EQ(unknown.message(),
            "A deserialization error occured: Invalid revision `2` for type `Sample`");
}

TEST(Encoding, MalformedInputGivesItsExactText) {
  using K = CodecError::Kind;
  // Byte strings that end early report unexpected end of file. Every other reader reports failed
  // to fill whole buffer, counts included.
  const std::string kCut = "An IO error occured: failed to fill whole buffer";
  const std::string kShortBytes = "An IO error occured: unexpected end of file";
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<std::optional<CodecError>(Reader&)> read;
    K kind;
    std::string message;
  };
  auto varint = [](Reader& r) { return error_of(r.varint()); };
  auto boolean = [](Reader& r) { return error_of(r.boolean()); };
  auto presence = [](Reader& r) { return error_of(r.presence()); };
  auto string = [](Reader& r) { return error_of(r.string()); };
  auto byte_string = [](Reader& r) { return error_of(r.byte_string()); };
  auto count = [](Reader& r) { return error_of(r.count()); };
  // The short map claims three pairs but holds only one, and it fails as end of input rather than
  // reading as a smaller map.
  auto string_map = [](Reader& r) { return error_of(r.string_map()); };
  // clang-format off
  const Case cases[] = {
      {"marker 254", {0xFE}, varint, K::IntegerOverflow,
       "Encountered integer which doesn't fit the target integer type during deserialization."},
      {"marker 255", {0xFF}, varint, K::InvalidIntegerEncoding,
       "Encountered invalid integer encoding."},
      {"boolean 2", {0x02}, boolean, K::InvalidBool,
       "Tried to deserialize a boolean value with an invalid byte value."},
      {"option 2", {0x02}, presence, K::Deserialize,
       "A deserialization error occured: Invalid option value 2"},
      {"C3 28", {0x02, 0xC3, 0x28}, string, K::InvalidUtf8,
       "Invalid UTF-8 characters in string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut sequence", {0x03, 0x61, 0xE3, 0x81}, string, K::InvalidUtf8,
       "Invalid UTF-8 characters in string: incomplete utf-8 byte sequence from index 1"},

      {"empty varint", {}, varint, K::Io, kCut},
      {"empty u8", {}, [](Reader& r) { return error_of(r.u8()); }, K::Io, kCut},
      {"empty boolean", {}, boolean, K::Io, kCut},
      {"empty option", {}, presence, K::Io, kCut},
      {"empty f64", {}, [](Reader& r) { return error_of(r.f64()); }, K::Io, kCut},
      {"empty uuid", {}, [](Reader& r) { return error_of(r.array<16>()); }, K::Io, kCut},
      {"empty string", {}, string, K::Io, kCut},
      {"empty byte string", {}, byte_string, K::Io, kCut},
      {"cut marker value", {0xFC, 0x01, 0x02}, varint, K::Io, kCut},
      {"short string", {0x05, 0x61, 0x62}, string, K::Io, kCut},
      {"short byte string", {0x05, 0x01, 0x02}, byte_string, K::Io, kShortBytes},
      // Absurd lengths fail before anything is set aside for them.
      {"huge string", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x61}, string, K::Io, kCut},
      {"huge byte string", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01}, byte_string, K::Io,
       kShortBytes},
      {"huge count", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01}, count, K::Io, kCut},
      {"short map", {0x03, 0x01, 0x61, 0x01, 0x62}, string_map, K::Io, kCut},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case reads from a fresh Reader over its own bytes, so no position carries over from an
    // earlier case.
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    std::optional<CodecError> error = c.read(r);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
  }
}

// The source text depends on the case. Byte strings and text strings keep different input/output
// causes, and a UTF-8 fault keeps its description. An invalid boolean has no inner error at all.
TEST(Encoding, InputAndUtf8ErrorsKeepTheirCause) {
  const Bytes short_bytes = {0x05, 0x01};
  const Bytes short_text = {0x05, 0x61};
  const Bytes bad_text = {0x02, 0xC3, 0x28};
  const Bytes bad_bool = {0x02};
  EXPECT_EQ(Reader(short_bytes).byte_string().error().source(), "unexpected end of file");
  EXPECT_EQ(Reader(short_text).string().error().source(), "failed to fill whole buffer");
  EXPECT_EQ(Reader(bad_text).string().error().source(),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(Reader(bad_bool).boolean().error().source(), std::nullopt);
}

// Overlong C0 80, surrogate ED A0 80 and the lead byte F5 each count as one bad byte. E2 82 41
// names the two bytes that began a valid sequence before 41 broke it. A sequence cut off by the
// end of input is reported as incomplete instead.
TEST(Encoding, Utf8FaultsNameTheirFirstBadByte) {
  struct Case {
    Bytes bytes;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {{'o', 'k', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, std::nullopt},
      {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},             // overlong
      {{'a', 0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {{0xF5, 0x80, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xE2, 0x82, 0x41}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {{'a', 'b', 0xF0, 0x9F, 0x98, 0x41}, "invalid utf-8 sequence of 3 bytes from index 2"},
      {{0xF0, 0x9F, 0x98}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.fault) << ::testing::PrintToString(c.bytes);
  }
}

// Reading stops right after the record, and the two appended bytes stay in remaining() for the
// caller to judge.
TEST(Encoding, RecordReadsBackAndLeavesTrailingBytes) {
  Bytes bytes = sample_bytes();
  bytes.push_back(0xAA);
  bytes.push_back(0xBB);
  Reader r(bytes);
  auto sample = Sample::read(r);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(*sample, (Sample{true, "吹き出し 🗨", 70'000, {1, 2, 3, 4}, 1.5f}));
  EXPECT_EQ(Bytes(r.remaining().begin(), r.remaining().end()), (Bytes{0xAA, 0xBB}));
}

// Every truncation fails with the same end-of-input text, from zero bytes up to one byte short.
// This includes cuts inside the 0xFC size and inside the UTF-8 label, so a cut string never shows
// up as a UTF-8 error.
TEST(Encoding, EveryCutOfARecordIsEndOfInput) {
  const Bytes bytes = sample_bytes();
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    Reader r{std::span(bytes).first(len)};
    auto sample = Sample::read(r);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().message(), "An IO error occured: failed to fill whole buffer");
  }
}

// Floats are copied as raw bits. A signalling NaN, a negative NaN, negative zero and infinity all
// come back unchanged, and 0x3FC00000 is 1.5f.
TEST(Encoding, FloatsPassThroughBitForBit) {
  const std::uint32_t floats[] = {0x7FA00001 /* signalling NaN */, 0xFFC00000, 0x80000000,
                                  0x7F800000, 0x3FC00000};
  for (std::uint32_t bits : floats) {
    Writer w;
    w.f32(std::bit_cast<float>(bits));
    const Bytes le = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    EXPECT_EQ(w.bytes(), le);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*Reader(w.bytes()).f32()), bits);
  }
  const std::uint64_t doubles[] = {0x7FF0000000000001, 0x8000000000000000, 0xFFF0000000000000,
                                   0x0123456789ABCDEF};
  for (std::uint64_t bits : doubles) {
    Writer w;
    w.f64(std::bit_cast<double>(bits));
    ASSERT_EQ(w.bytes().size(), 8u);
    // Byte 0 holds the pattern's lowest byte and byte 7 its highest, which shows the little-endian
    // order.
    EXPECT_EQ(w.bytes()[0], static_cast<std::uint8_t>(bits));
    EXPECT_EQ(w.bytes()[7], static_cast<std::uint8_t>(bits >> 56));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*Reader(w.bytes()).f64()), bits);
  }
}

// std::string compares bytes as unsigned char, so the two-byte key é sorts after every ASCII key
// and is written last. Each key and each value is a length byte followed by its bytes.
TEST(Encoding, MapsAreWrittenInByteOrderAndTheLastRepeatWins) {
  std::map<std::string, std::string> map;
  map["b"] = "2";
  map["\xC3\xA9"] = "3";  // é sorts after every ASCII key, byte by byte
  map["a"] = "1";
  Writer w;
  w.string_map(map);
  EXPECT_EQ(w.bytes(),
            (Bytes{0x03, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2', 0x02, 0xC3, 0xA9, 0x01, '3'}));

  // Both pairs use the key k. The map keeps the second value, and the reader still consumes all
  // nine bytes.
  const Bytes repeated = {0x02, 0x01, 'k', 0x01, '1', 0x01, 'k', 0x01, '2'};
  Reader r(repeated);
  auto read = r.string_map();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace tovana::base
