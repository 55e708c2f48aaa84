/*
 * Implements the out-of-line writes of PsdWriter, each of which appends to the single buffer buf_
 * with numbers high byte first, so a file is built by calling writes in file order. The two
 * fallible string writers check their 32-bit length field before appending anything, so a failure
 * leaves the buffer as it was. The Pascal string instead appends a placeholder length byte and
 * patches it once the characters are counted.
 */
#include "psd/psd_writer.hpp"

#include "base/panic.hpp"
#include "psd/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

namespace tovana::psd {

void PsdWriter::write_u16(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void PsdWriter::write_u32(std::uint32_t v) {
  const std::array<std::uint8_t, 4> b = {
      static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  write_bytes(b);
}

// The double's bit pattern goes out as two big-endian halves, high half first, so 1.0 becomes 3F
// F0 00 00 00 00 00 00.
void PsdWriter::write_f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  write_u32(static_cast<std::uint32_t>(bits >> 32));
  write_u32(static_cast<std::uint32_t>(bits));
}

void PsdWriter::write_ascii(std::string_view text) {
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void PsdWriter::pad_to(std::size_t multiple) {
  TOVANA_ASSERT(multiple > 0);
  // The outer modulo keeps an aligned buffer from getting a full extra block: at size 8 with
  // multiple 4, 4 − 0 would write 4 zeros without it, while at size 9 it writes 3.
  write_zeros((multiple - buf_.size() % multiple) % multiple);
}

void PsdWriter::write_pascal_string(std::string_view text, std::size_t padding) {
  TOVANA_ASSERT(padding > 0);
  // The length byte is written as 0 and patched afterwards, because the count is only known after
  // truncation to 255.
  const std::size_t length_at = buf_.size();
  buf_.push_back(0);
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t cp) {
    // The walk cannot be stopped from inside the lambda, so code points past the 255th are just
    // ignored.
    if (n == 255) return;
    buf_.push_back(cp < 128 ? static_cast<std::uint8_t>(cp) : static_cast<std::uint8_t>('?'));
    ++n;
  });
  buf_[length_at] = static_cast<std::uint8_t>(n);
  const std::size_t written = 1 + n;
  // Padding counts the length byte: a 5-character name with padding 4 takes 6 bytes, so 2 zeros
  // follow.
  write_zeros((padding - written % padding) % padding);
}

tl::expected<void, PsdExportError> PsdWriter::write_unicode_string_with_padding(
    std::string_view text) {
  std::uint64_t units = 0;
  // A first pass counts the units, because the length field comes before any unit is written.
  for_each_code_point(text, [&](char32_t cp) { units += utf16_units(cp); });
  // The +1 is the closing zero unit, which the written count includes.
  if (!fits_u32(units + 1)) {
    return tl::make_unexpected(PsdExportError::invalid_descriptor(
        fmt::format("a text of {} UTF-16 units does not fit a descriptor string", units)));
  }
  buf_.reserve(buf_.size() + 4 + 2 * (units + 1));
  write_u32(static_cast<std::uint32_t>(units + 1));
  for_each_code_point(
      text, [&](char32_t cp) { for_each_utf16_unit(cp, [&](std::uint16_t u) { write_u16(u); }); });
  write_u16(0);
  return {};
}

tl::expected<void, PsdExportError> PsdWriter::write_ascii_or_class_id(std::string_view id) {
  const bool reserved = id == "warp" || id == "time" || id == "hold" || id == "list";
  // Only a 4-byte id outside the reserved four gets the 0 that marks a class id. The reserved ids
  // and ids of any other size carry their true length, so "warp" is written as 00 00 00 04
  // followed by its bytes.
  if (id.size() == 4 && !reserved) {
    write_u32(0);
  } else {
    if (!fits_u32(id.size())) {
      return tl::make_unexpected(PsdExportError::invalid_descriptor(
          fmt::format("a descriptor ID of {} bytes does not fit its length field", id.size())));
    }
    write_u32(static_cast<std::uint32_t>(id.size()));
  }
  write_ascii(id);
  return {};
}

}  // namespace tovana::psd
