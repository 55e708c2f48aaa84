/*
 * Implements a binary codec. Writer appends values to a byte vector, Reader consumes them from the
 * front of a span, and a failure becomes a CodecError whose kind picks its message. Integers take
 * one byte up to 250; larger ones take a tag of 251, 252 or 253 followed by 2, 4 or 8
 * little-endian bytes. Floats are their bit patterns, little-endian. Strings and byte strings
 * carry a length prefix and maps an entry count. utf8_error checks decoded strings byte by byte.
 */
#include "base/encoding.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace tovana::base {

// Both Io constructors differ only in their detail text: take reports end_of_input, while
// byte_string's length check reports unexpected_eof.
CodecError CodecError::end_of_input() { return {Kind::Io, "failed to fill whole buffer"}; }
CodecError CodecError::unexpected_eof() { return {Kind::Io, "unexpected end of file"}; }
CodecError CodecError::invalid_bool() { return {Kind::InvalidBool, ""}; }
CodecError CodecError::invalid_integer_encoding() { return {Kind::InvalidIntegerEncoding, ""}; }
CodecError CodecError::integer_overflow() { return {Kind::IntegerOverflow, ""}; }
CodecError CodecError::invalid_utf8(std::string description) {
  return {Kind::InvalidUtf8, std::move(description)};
}
CodecError CodecError::deserialize(std::string message) {
  return {Kind::Deserialize, std::move(message)};
}
CodecError CodecError::invalid_revision(std::uint64_t revision, std::string_view type) {
  return deserialize(fmt::format("Invalid revision `{}` for type `{}`", revision, type));
}
CodecError CodecError::invalid_discriminant(std::uint64_t index, std::string_view enumeration,
                                            std::uint64_t revision) {
  return deserialize(fmt::format("Invalid discriminant `{}` for enum `{}` revision `{}`", index,
                                 enumeration, revision));
}
CodecError CodecError::invalid_option(std::uint8_t byte) {
  return deserialize(fmt::format("Invalid option value {}", byte));
}

std::string CodecError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "An IO error occured: " + detail_;
    case Kind::InvalidBool:
      return "Tried to deserialize a boolean value with an invalid byte value.";
    case Kind::InvalidIntegerEncoding:
      return "Encountered invalid integer encoding.";
    case Kind::IntegerOverflow:
      return "Encountered integer which doesn't fit the target integer type during "
             "deserialization.";
    case Kind::InvalidUtf8:
      return "Invalid UTF-8 characters in string: " + detail_;
    case Kind::Deserialize:
      return "A deserialization error occured: " + detail_;
  }
  return {};
}

// Only Io and InvalidUtf8 expose their detail as a source; Deserialize detail appears in message
// alone.
std::optional<std::string> CodecError::source() const {
  if (kind_ == Kind::Io || kind_ == Kind::InvalidUtf8) return detail_;
  return std::nullopt;
}

// ---- Writer ----

void Writer::varint(std::uint64_t v) {
  // Writes the low `bytes` bytes of value, least significant first.
  auto le = [this](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Example: 250 is one byte 250; 251 becomes 251, 0xFB, 0x00; 70000 becomes 252, 0x70, 0x11,
  // 0x01, 0x00. Tags 254 and 255 are never written.
  if (v <= 250) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out_.push_back(251);
    le(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    out_.push_back(252);
    le(v, 4);
  } else {
    out_.push_back(253);
    le(v, 8);
  }
}

// The bit pattern is emitted least significant byte first, whatever the host's byte order.
void Writer::f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Writer::fixed(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::string(std::string_view text) {
  varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::byte_string(std::span<const std::uint8_t> bytes) {
  varint(bytes.size());
  fixed(bytes);
}

// std::map iterates in key order, so equal maps always encode to equal bytes.
void Writer::string_map(const std::map<std::string, std::string>& map) {
  varint(map.size());
  for (const auto& [key, value] : map) {
    string(key);
    string(value);
  }
}

// ---- Reader ----

Decoded<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // On failure rest_ is left as it was.
  if (rest_.size() < n) return make_unexpected(CodecError::end_of_input());
  auto head = rest_.first(n);
  rest_ = rest_.subspan(n);
  return head;
}

Decoded<std::uint8_t> Reader::u8() {
  auto b = TRY(take(1));
  return b[0];
}

// A wider tag than needed still decodes, so 251 followed by 5 and 0 gives 5; 254 counts as
// overflow and 255 as a bad encoding.
Decoded<std::uint64_t> Reader::varint() {
  std::uint8_t first = TRY(u8());
  int width = 0;
  switch (first) {
    case 251: width = 2; break;
    case 252: width = 4; break;
    case 253: width = 8; break;
    case 254: return make_unexpected(CodecError::integer_overflow());
    case 255: return make_unexpected(CodecError::invalid_integer_encoding());
    default: return std::uint64_t{first};
  }
  auto bytes = TRY(take(width));
  std::uint64_t v = 0;
  // Bytes are read from the last to the first, so 0x70 0x11 after tag 251 gives 0x1170.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}

Decoded<std::uint16_t> Reader::varint16() {
  std::uint64_t v = TRY(varint());
  if (v > std::numeric_limits<std::uint16_t>::max()) {
    return make_unexpected(CodecError::integer_overflow());
  }
  return static_cast<std::uint16_t>(v);
}

Decoded<std::uint32_t> Reader::varint32() {
  std::uint64_t v = TRY(varint());
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return make_unexpected(CodecError::integer_overflow());
  }
  return static_cast<std::uint32_t>(v);
}

Decoded<bool> Reader::boolean() {
  std::uint8_t b = TRY(u8());
  if (b > 1) return make_unexpected(CodecError::invalid_bool());
  return b == 1;
}

Decoded<float> Reader::f32() {
  auto b = TRY(take(4));
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | b[i];
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

Decoded<double> Reader::f64() {
  auto b = TRY(take(8));
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

Decoded<void> Reader::fixed(std::span<std::uint8_t> out) {
  auto b = TRY(take(out.size()));
  std::memcpy(out.data(), b.data(), b.size());
  return {};
}

Decoded<std::string> Reader::string() {
  std::uint64_t len = TRY(varint());
  // A length beyond what remains asks take for one byte more than rest_ holds, so it fails with
  // end_of_input without narrowing a huge 64-bit length to size_t.
  auto bytes = TRY(take(len > rest_.size() ? rest_.size() + 1 : static_cast<std::size_t>(len)));
  if (auto fault = utf8_error(bytes)) return make_unexpected(CodecError::invalid_utf8(*fault));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Decoded<std::vector<std::uint8_t>> Reader::byte_string() {
  std::uint64_t len = TRY(varint());
  // Checked before take, so an oversized length reports unexpected_eof rather than end_of_input.
  if (len > rest_.size()) return make_unexpected(CodecError::unexpected_eof());
  auto bytes = TRY(take(static_cast<std::size_t>(len)));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Decoded<bool> Reader::presence() {
  std::uint8_t b = TRY(u8());
  if (b > 1) return make_unexpected(CodecError::invalid_option(b));
  return b == 1;
}

Decoded<std::uint64_t> Reader::count() {
  std::uint64_t n = TRY(varint());
  // Each string_map entry takes at least two bytes, so a count above the remaining bytes can never
  // be met; rejecting it here stops a corrupt count before any loop.
  if (n > rest_.size()) return make_unexpected(CodecError::end_of_input());
  return n;
}

Decoded<std::map<std::string, std::string>> Reader::string_map() {
  std::uint64_t n = TRY(count());
  std::map<std::string, std::string> map;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = TRY(string());
    std::string value = TRY(string());
    // With duplicate keys, the later value wins.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> v) {
  const std::size_t len = v.size();
  std::size_t i = 0;
  while (i < len) {
    const std::size_t start = i;
    const std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto invalid = [&](int n) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, start);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get width 0: continuation bytes, overlong two-byte
    // leads, and leads beyond U+10FFFF.
    int width = first >= 0xC2 && first <= 0xDF   ? 2
                : first >= 0xE0 && first <= 0xEF ? 3
                : first >= 0xF0 && first <= 0xF4 ? 4
                                                 : 0;
    if (width == 0) return invalid(1);
    if (i + 1 >= len) return incomplete();
    std::uint8_t second = v[i + 1];
    if (width == 2) {
      if (!cont(second)) return invalid(1);
    } else if (width == 3) {
      // E0 needs A0 to BF, which rules out overlong forms; ED stops at 9F, which rules out
      // surrogates.
      bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                (first >= 0xEE && cont(second));
      if (!ok) return invalid(1);
      if (i + 2 >= len) return incomplete();
      // invalid(n) counts the bytes accepted before the bad one, so E0 A0 41 reports a sequence of
      // 2 bytes from its start.
      if (!cont(v[i + 2])) return invalid(2);
    } else {
      // F0 needs 90 to BF, which rules out overlong forms, and F4 stops at 8F, which keeps code
      // points at or below U+10FFFF.
      bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return invalid(1);
      if (i + 2 >= len) return incomplete();
      if (!cont(v[i + 2])) return invalid(2);
      if (i + 3 >= len) return incomplete();
      if (!cont(v[i + 3])) return invalid(3);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tovana::base
