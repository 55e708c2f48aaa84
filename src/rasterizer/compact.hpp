#pragma once
// The compact binary encoding of canvas packets: the primitives that the packet records are made
// of. Both the native side and the web canvas module read and write packets with this code, so it
// must agree with itself byte for byte on every platform.
//
//   unsigned integers and lengths  varints: 7 bits a byte, least significant group first, the high
//                                  bit set on every byte but the last
//   signed integers                zig-zag mapped (0, -1, 1, -2 -> 0, 1, 2, 3), then a varint
//   floats                         IEEE 754 bytes, little-endian
//   booleans, option markers       one byte, 0 or 1
//   fixed byte arrays              their raw bytes
//   lists and byte strings         a varint count, then the elements
//   text                           a varint byte length, then UTF-8
//   variants                       a one-byte index, then the variant's fields
//
// The one-byte fields (booleans, option markers, enumerations such as a layer's kind, and variant
// indexes) hold values below 128, so their byte is also their varint form; they are read as that
// single byte, and a longer varint spelling of the same value (80 00 for 0) is refused.
//
// The reader never allocates: it hands out views into the input, and every count is checked
// against the bytes left before the caller reserves room for the elements.

#include "base/try.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::rasterizer::compact {

class CodecError {
 public:
  enum class Kind {
    EndOfInput,      // the input ended inside a value
    VarintOverflow,  // a varint longer than its field allows, or a value too wide for it
    InvalidBool,     // a boolean byte other than 0 or 1
    InvalidOption,   // an option marker other than 0 or 1
    InvalidVariant,  // a variant index the type does not have
    InvalidUtf8,     // text that is not UTF-8
    CountTooLarge,   // a count or length that the remaining bytes cannot hold
    TrailingBytes,   // bytes left after the outermost record
  };

  static CodecError end_of_input() { return {Kind::EndOfInput, {}}; }
  static CodecError varint_overflow(int bits);
  static CodecError invalid_bool(std::uint8_t byte);
  static CodecError invalid_option(std::uint8_t byte);
  static CodecError invalid_variant(std::uint64_t index, std::string_view type);
  static CodecError invalid_utf8(std::string description) {
    return {Kind::InvalidUtf8, std::move(description)};
  }
  static CodecError count_too_large(std::uint64_t count, std::size_t remaining);
  static CodecError trailing_bytes(std::size_t count);

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <class T>
using Decoded = tl::expected<T, CodecError>;

// Appends encodings to a growable buffer. Writing into memory cannot fail; only a value that has no
// encoding can (text that is not UTF-8).
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void varint(std::uint64_t v);
  void zigzag32(std::int32_t v);
  void zigzag16(std::int16_t v);
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void presence(bool present) { out_.push_back(present ? 1 : 0); }
  void fixed(std::span<const std::uint8_t> bytes);
  void byte_string(std::span<const std::uint8_t> bytes);
  // Refuses text that is not UTF-8, which no reader would accept; nothing is written then.
  [[nodiscard]] tl::expected<void, CodecError> text(std::string_view text);

  std::size_t size() const { return out_.size(); }
  void reserve(std::size_t n) { out_.reserve(n); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Consumes encodings from the front of a byte span.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : rest_(input) {}

  std::size_t remaining() const { return rest_.size(); }

  Decoded<std::uint8_t> u8();
  Decoded<std::uint16_t> varint16();
  Decoded<std::uint32_t> varint32();
  Decoded<std::uint64_t> varint64();
  Decoded<std::int32_t> zigzag32();
  Decoded<std::int16_t> zigzag16();
  Decoded<float> f32();
  Decoded<double> f64();
  Decoded<bool> boolean();
  Decoded<bool> presence();
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> fixed() {
    auto bytes = TRY(take(N));
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i)
      out[i] = bytes[i];
    return out;
  }
  // A list's element count. Each element encodes to at least min_element_size bytes, so a count
  // that the remaining input cannot hold is refused before anyone allocates for it.
  Decoded<std::size_t> count(std::size_t min_element_size);
  // A byte string, as a view into the input.
  Decoded<std::span<const std::uint8_t>> byte_string();
  // Text, as a view into the input; checked to be UTF-8.
  Decoded<std::string_view> text();
  // A one-byte variant or enumeration index below variant_count (at most 128); type names the
  // type in the error.
  Decoded<std::uint32_t> variant(std::uint32_t variant_count, std::string_view type);
  // Refuses bytes left after the outermost record.
  Decoded<void> finish() const;

 private:
  Decoded<std::span<const std::uint8_t>> take(std::size_t n);
  Decoded<std::uint64_t> varint(int bits);

  std::span<const std::uint8_t> rest_;
};

}  // namespace tovana::rasterizer::compact
