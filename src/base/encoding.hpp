#pragma once
// The revisioned binary encoding in which every persisted record of a project is written.
//
// Unsigned integers take one byte up to 250, otherwise a marker byte 251, 252 or 253 followed by
// a little-endian 16-, 32- or 64-bit value. Floats are raw little-endian IEEE 754. Strings and
// byte strings carry a length prefix, sequences and maps a count, an optional value a 0 or 1
// presence byte. A record starts with its revision number (a 16-bit field); an enumeration with
// its revision number and its variant index (a 32-bit field). The encoding is not
// self-describing: a reader must know what it reads.

#include "base/try.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::base {

class CodecError {
 public:
  enum class Kind {
    Io,                      // the byte source ended early
    InvalidBool,             // a boolean byte other than 0 or 1
    InvalidIntegerEncoding,  // marker byte 255
    IntegerOverflow,         // marker byte 254, or a value too wide for its field
    InvalidUtf8,
    Deserialize,  // a reader's own message: unknown revision, discriminant, option byte, ...
  };

  // A marker byte, number, fixed-size array or text string ran past the end.
  static CodecError end_of_input();
  // A byte string is shorter than its length.
  static CodecError unexpected_eof();
  static CodecError invalid_bool();
  static CodecError invalid_integer_encoding();
  static CodecError integer_overflow();
  static CodecError invalid_utf8(std::string description);
  static CodecError deserialize(std::string message);
  static CodecError invalid_revision(std::uint64_t revision, std::string_view type);
  static CodecError invalid_discriminant(std::uint64_t index, std::string_view enumeration,
                                         std::uint64_t revision);
  static CodecError invalid_option(std::uint8_t byte);

  Kind kind() const { return kind_; }
  // The display text.
  std::string message() const;
  // The input/output or UTF-8 error inside, when the kind has one: its own text.
  std::optional<std::string> source() const;
  // The text that the kind wraps: the input/output error's text, the UTF-8 error's description,
  // or the deserialization message.
  const std::string& detail() const { return detail_; }

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <class T>
using Decoded = tl::expected<T, CodecError>;

// Appends encodings to a growable buffer. Writing into memory cannot fail.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<std::uint8_t> buffer) : out_(std::move(buffer)) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  // The unsigned variable-length form, always the shortest.
  void varint(std::uint64_t v);
  void revision(std::uint16_t v) { varint(v); }
  void variant(std::uint32_t v) { varint(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void f32(float v);
  void f64(double v);
  void fixed(std::span<const std::uint8_t> bytes);
  void string(std::string_view text);
  void byte_string(std::span<const std::uint8_t> bytes);
  void presence(bool present) { out_.push_back(present ? 1 : 0); }
  // A map of text to text, written in ascending key order.
  void string_map(const std::map<std::string, std::string>& map);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Consumes encodings from the front of a byte slice. Bytes left after the outermost value are the
// caller's to judge.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : rest_(input) {}

  std::span<const std::uint8_t> remaining() const { return rest_; }
  bool at_end() const { return rest_.empty(); }

  Decoded<std::uint8_t> u8();
  Decoded<std::uint64_t> varint();
  Decoded<std::uint16_t> varint16();
  Decoded<std::uint32_t> varint32();
  Decoded<std::uint16_t> revision() { return varint16(); }
  Decoded<std::uint32_t> variant() { return varint32(); }
  Decoded<bool> boolean();
  Decoded<float> f32();
  Decoded<double> f64();
  Decoded<void> fixed(std::span<std::uint8_t> out);
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> array() {
    std::array<std::uint8_t, N> out;
    TRY(fixed(out));
    return out;
  }
  Decoded<std::string> string();
  Decoded<std::vector<std::uint8_t>> byte_string();
  // The presence byte of an optional value.
  Decoded<bool> presence();
  // A sequence's element count, refused early when even one byte per element cannot follow.
  Decoded<std::uint64_t> count();
  // Where a key repeats, the pair read last wins.
  Decoded<std::map<std::string, std::string>> string_map();

 private:
  Decoded<std::span<const std::uint8_t>> take(std::size_t n);

  std::span<const std::uint8_t> rest_;
};

// Checks UTF-8 and describes the first fault as "invalid utf-8 sequence of {} bytes from index {}"
// or "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace tovana::base
