#pragma once
// Reading and writing helpers that the component types share. Internal to the scene module.

#include "base/encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::scene::wire {

// Reads a record's revision and refuses anything but `expected` with
// "Invalid revision `{}` for type `{type}`".
inline base::Decoded<void> expect_revision(base::Reader& r, std::uint16_t expected,
                                           std::string_view type) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != expected) {
    return make_unexpected(base::CodecError::invalid_revision(revision, type));
  }
  return {};
}

// An enumeration without data: revision 1, then the variant index.
template <class E>
void write_enum(base::Writer& w, E value) {
  w.revision(1);
  w.variant(static_cast<std::uint32_t>(value));
}

template <class E>
base::Decoded<E> read_enum(base::Reader& r, std::string_view type, std::uint32_t variants) {
  TRY(expect_revision(r, 1, type));
  std::uint32_t index = TRY(r.variant());
  if (index >= variants) {
    return make_unexpected(base::CodecError::invalid_discriminant(index, type, 1));
  }
  return static_cast<E>(index);
}

// An optional value: the presence byte, then the value when present.
template <class T, class ReadValue>
base::Decoded<std::optional<T>> read_optional(base::Reader& r, ReadValue&& read_value) {
  if (!TRY(r.presence())) return std::optional<T>();
  T value = TRY(read_value(r));
  return std::optional<T>(std::move(value));
}

template <class T, class WriteValue>
void write_optional(base::Writer& w, const std::optional<T>& value, WriteValue&& write_value) {
  w.presence(value.has_value());
  if (value) write_value(w, *value);
}

// A sequence whose elements take at least `min_size` bytes each: room is set aside only for as
// many elements as the rest of the input can hold.
template <class T, class ReadValue>
base::Decoded<std::vector<T>> read_sequence(base::Reader& r, std::size_t min_size,
                                            ReadValue&& read_value) {
  std::uint64_t n = TRY(r.count());
  std::vector<T> out;
  out.reserve(std::min<std::uint64_t>(n, r.remaining().size() / min_size));
  for (std::uint64_t i = 0; i < n; ++i) {
    T value = TRY(read_value(r));
    out.push_back(std::move(value));
  }
  return out;
}

// Text of at most `limit` bytes without a NUL byte.
inline bool bounded_text(std::string_view text, std::size_t limit) {
  return text.size() <= limit && text.find('\0') == std::string_view::npos;
}

}  // namespace tovana::scene::wire
