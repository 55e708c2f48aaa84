/*
 * Builds CodecError messages and implements the compact codec's Writer and Reader. Writer appends
 * each encoding to its byte vector, while Reader slices values off the front of its rest_ span.
 * Every read goes through take or u8, so running short yields EndOfInput. The factories store only
 * a detail such as a bit count or a byte, which message() later places in a full sentence; for the
 * variant, count and trailing-bytes kinds the detail already is the sentence.
 */
#include "rasterizer/compact.hpp"

#include "base/encoding.hpp"
#include "base/panic.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tovana::rasterizer::compact {

CodecError CodecError::varint_overflow(int bits) {
  return {Kind::VarintOverflow, fmt::format("{}", bits)};
}
CodecError CodecError::invalid_bool(std::uint8_t byte) {
  return {Kind::InvalidBool, fmt::format("{}", byte)};
}
CodecError CodecError::invalid_option(std::uint8_t byte) {
  return {Kind::InvalidOption, fmt::format("{}", byte)};
}
CodecError CodecError::invalid_variant(std::uint64_t index, std::string_view type) {
  return {Kind::InvalidVariant,
          fmt::format("variant index {} is out of range for {}", index, type)};
}
CodecError CodecError::count_too_large(std::uint64_t count, std::size_t remaining) {
  return {Kind::CountTooLarge,
          fmt::format("a count of {} does not fit in the {} bytes left", count, remaining)};
}
CodecError CodecError::trailing_bytes(std::size_t count) {
  return {Kind::TrailingBytes, fmt::format("{} bytes follow the record", count)};
}

std::string CodecError::message() const {
  switch (kind_) {
    case Kind::EndOfInput:
      return "the input ends inside a value";
    case Kind::VarintOverflow:
      return fmt::format("a varint does not fit its {}-bit field", detail_);
    case Kind::InvalidBool:
      return fmt::format("boolean byte {} is neither 0 nor 1", detail_);
    case Kind::InvalidOption:
      return fmt::format("option marker {} is neither 0 nor 1", detail_);
    case Kind::InvalidUtf8:
      return fmt::format("text is not UTF-8: {}", detail_);
    case Kind::InvalidVariant:
    case Kind::CountTooLarge:
    case Kind::TrailingBytes:
      return detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators listed above.
  return detail_;
}

// ---- Writer ----

// Each value is assembled on the stack and appended in one step: appending byte by byte costs
// a capacity check per byte.
void Writer::varint(std::uint64_t v) {
  // Ten bytes hold any 64-bit value at 7 bits a byte; 300, for example, is written as AC 02, the
  // low group 0x2C with the high bit set, then 300 >> 7 = 2.
  std::uint8_t bytes[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<std::uint8_t>(v);
  out_.insert(out_.end(), bytes, bytes + n);
}

// The shifts are done on unsigned values so that the mapping is defined for the extremes.
void Writer::zigzag32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  // XOR with all ones for negatives maps -1 to 0xFFFFFFFE ^ 0xFFFFFFFF = 1, -2 to 3, and INT32_MIN
  // to 0xFFFFFFFF.
  varint((u << 1) ^ (v < 0 ? 0xFFFFFFFFu : 0u));
}

void Writer::zigzag16(std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  // u << 1 is computed as int, so the result is cast back to 16 bits: -1 gives 0x1FFFE ^ 0xFFFF =
  // 0x10001, which the cast turns into 1.
  varint(static_cast<std::uint16_t>((u << 1) ^ (v < 0 ? 0xFFFFu : 0u)));
}

void Writer::f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::uint8_t bytes[4];
  // The shifts put the least significant byte first whatever the host's byte order, matching
  // Reader::f32.
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  out_.insert(out_.end(), bytes, bytes + 4);
}

void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  out_.insert(out_.end(), bytes, bytes + 8);
}

void Writer::fixed(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::byte_string(std::span<const std::uint8_t> bytes) {
  varint(bytes.size());
  fixed(bytes);
}

tl::expected<void, CodecError> Writer::text(std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  // The text is checked before anything is appended, so a refusal leaves the buffer as it was.
  if (auto fault = base::utf8_error(bytes)) {
    return make_unexpected(CodecError::invalid_utf8(std::move(*fault)));
  }
  byte_string(bytes);
  return {};
}

// ---- Reader ----

Decoded<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // A short input fails without consuming anything.
  if (rest_.size() < n) return make_unexpected(CodecError::end_of_input());
  auto head = rest_.first(n);
  rest_ = rest_.subspan(n);
  return head;
}

Decoded<std::uint8_t> Reader::u8() {
  auto b = TRY(take(1));
  return b[0];
}

// At most ceil(bits / 7) bytes; the last of them may only carry the bits the field still has.
Decoded<std::uint64_t> Reader::varint(int bits) {
  // 16 bits allow 3 bytes, 32 allow 5 and 64 allow 10.
  const int max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    std::uint8_t byte = TRY(u8());
    const int shift = 7 * i;
    const std::uint64_t group = byte & 0x7F;
    // On the last allowed byte fewer than 7 bits remain: for 32 bits the fifth byte starts at
    // shift 28, so its group must be below 16, and for 64 bits the tenth byte may only be 0 or 1.
    if (bits - shift < 7 && (group >> (bits - shift)) != 0) {
      return make_unexpected(CodecError::varint_overflow(bits));
    }
    value |= group << shift;
    if ((byte & 0x80) == 0) return value;
  }
  // The last allowed byte still had its continuation bit set.
  return make_unexpected(CodecError::varint_overflow(bits));
}

Decoded<std::uint16_t> Reader::varint16() {
  auto v = TRY(varint(16));
  // No bits are lost here, because varint(16) has already refused anything wider.
  return static_cast<std::uint16_t>(v);
}

Decoded<std::uint32_t> Reader::varint32() {
  auto v = TRY(varint(32));
  return static_cast<std::uint32_t>(v);
}

Decoded<std::uint64_t> Reader::varint64() {
  return varint(64);
}

Decoded<std::int32_t> Reader::zigzag32() {
  std::uint32_t u = TRY(varint32());
  // Undoes the zig-zag mapping: 3 gives 1 ^ 0xFFFFFFFF, that is -2, and 2 gives 1.
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
}

Decoded<std::int16_t> Reader::zigzag16() {
  std::uint16_t u = TRY(varint16());
  // The XOR is done in 32 bits and cut to 16 before the sign is applied: 1 gives 0xFFFFFFFF, then
  // 0xFFFF, then -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 1) ^ (0u - (u & 1u))));
}

Decoded<float> Reader::f32() {
  auto b = TRY(take(4));
  std::uint32_t bits = 0;
  // b[0] ends up as the least significant byte, the order in which Writer::f32 writes.
  for (int i = 3; i >= 0; --i)
    bits = bits << 8 | b[i];
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

Decoded<double> Reader::f64() {
  auto b = TRY(take(8));
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i)
    bits = bits << 8 | b[i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

Decoded<bool> Reader::boolean() {
  std::uint8_t b = TRY(u8());
  if (b > 1) return make_unexpected(CodecError::invalid_bool(b));
  return b == 1;
}

Decoded<bool> Reader::presence() {
  std::uint8_t b = TRY(u8());
  if (b > 1) return make_unexpected(CodecError::invalid_option(b));
  return b == 1;
}

Decoded<std::size_t> Reader::count(std::size_t min_element_size) {
  std::uint64_t n = TRY(varint64());
  // A zero size is treated as 1 so that the division below is defined.
  if (min_element_size == 0) min_element_size = 1;
  // Dividing instead of multiplying n by the size avoids overflow; with 10 bytes left and elements
  // of at least 4, a count of 3 is refused.
  if (n > rest_.size() / min_element_size) {
    return make_unexpected(CodecError::count_too_large(n, rest_.size()));
  }
  return static_cast<std::size_t>(n);
}

Decoded<std::span<const std::uint8_t>> Reader::byte_string() {
  // count(1) has already checked n against the bytes left, so take cannot run short afterwards.
  std::size_t n = TRY(count(1));
  return take(n);
}

Decoded<std::string_view> Reader::text() {
  auto bytes = TRY(byte_string());
  if (auto fault = base::utf8_error(bytes)) {
    return make_unexpected(CodecError::invalid_utf8(std::move(*fault)));
  }
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Decoded<std::uint32_t> Reader::variant(std::uint32_t variant_count, std::string_view type) {
  TOVANA_ASSERT(variant_count <= 128);
  // The index is read as a raw byte, and variant_count is at most 128, so any byte with the high
  // bit set (the start of a longer varint) is at or above it and refused.
  const std::uint32_t index = TRY(u8());
  if (index >= variant_count) {
    return make_unexpected(CodecError::invalid_variant(index, type));
  }
  return index;
}

Decoded<void> Reader::finish() const {
  // Any byte left over fails, with the number of leftover bytes in the message.
  if (!rest_.empty()) return make_unexpected(CodecError::trailing_bytes(rest_.size()));
  return {};
}

}  // namespace tovana::rasterizer::compact
