#pragma once
// The growable byte buffer that every part of a PSD file is written into. Numbers are big-endian,
// as the format stores them.
//
// The three string forms are the format's own: a Pascal string (a length byte, at most 255
// ASCII bytes, zero padding), a Unicode string (a 32-bit count of UTF-16 units that includes a
// closing zero unit), and the id form of descriptors (a 4-byte class id, or a length and the
// bytes).

#include "psd/error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::psd {

class PsdWriter {
 public:
  PsdWriter() = default;

  void write_u8(std::uint8_t v) { buf_.push_back(v); }
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_u16(std::uint16_t v);
  void write_i16(std::int16_t v) { write_u16(static_cast<std::uint16_t>(v)); }
  void write_u32(std::uint32_t v);
  void write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }
  void write_f64(double v);
  void write_bytes(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // The bytes of `text` as they are, for signatures and keys such as "8BIM".
  void write_ascii(std::string_view text);
  void write_zeros(std::size_t count) { buf_.insert(buf_.end(), count, 0); }
  // Zero bytes until the size of the buffer is a multiple of `multiple`.
  void pad_to(std::size_t multiple);

  // A length byte n, then the first n (at most 255) characters of `text`, each as its code point
  // when below 128 and as "?" otherwise, then zero bytes until 1 + n plus the zeros is a multiple
  // of `padding` (at least 1).
  void write_pascal_string(std::string_view text, std::size_t padding);
  // The count of UTF-16 units plus one, the units, then one zero unit. A text whose count does
  // not fit the 32-bit field fails with InvalidDescriptor and writes nothing.
  tl::expected<void, PsdExportError> write_unicode_string_with_padding(std::string_view text);
  // A 4-byte id other than "warp", "time", "hold" and "list" as a 32-bit 0 and its bytes; every
  // other id as its 32-bit byte length and its bytes.
  tl::expected<void, PsdExportError> write_ascii_or_class_id(std::string_view id);

  std::size_t size() const { return buf_.size(); }
  void reserve(std::size_t n) { buf_.reserve(n); }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

// Whether `length` fits an unsigned 32-bit length field.
inline bool fits_u32(std::uint64_t length) {
  return length <= 0xFFFFFFFFull;
}

}  // namespace tovana::psd
