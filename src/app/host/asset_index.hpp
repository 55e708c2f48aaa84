#pragma once
// The one-probe index over the interface's file paths, shared by the build step that makes it
// (asset_pack.hpp) and the table that reads it (asset_table.hpp).
//
// It is a compress-hash-displace table: a path's hash, under the table's 64-bit key, gives three
// 32-bit parts; the first picks a bucket, whose displacement pair (d1, d2) places the path at
//
//   (f2 + f1 * d1 + d2) mod entries
//
// The build step chooses the pairs (and, if it must, another key) so that no two paths meet. A
// lookup then compares the one path found there with the one wanted.

#include <cstdint>
#include <string_view>

namespace tovana::app {

struct AssetHash {
  std::uint32_t bucket;  // before the modulo
  std::uint32_t f1;
  std::uint32_t f2;
};

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

namespace detail {
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}
}  // namespace detail

constexpr AssetHash asset_hash(std::uint64_t key, std::string_view path) {
  std::uint64_t a = key ^ 0xcbf29ce484222325ull;
  std::uint64_t b = detail::mix64(key + 0x9e3779b97f4a7c15ull);
  for (char c : path) {
    auto byte = static_cast<std::uint8_t>(c);
    a = (a ^ byte) * 0x100000001b3ull;
    b = (b + byte) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  }
  a = detail::mix64(a ^ path.size());
  b = detail::mix64(b ^ a);
  return AssetHash{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                   static_cast<std::uint32_t>(b)};
}

constexpr std::uint32_t asset_slot(const AssetHash& h, AssetDisplacement d, std::uint32_t entries) {
  std::uint64_t place = std::uint64_t{h.f2} + std::uint64_t{h.f1} * d.d1 + d.d2;
  return static_cast<std::uint32_t>(place % entries);
}

}  // namespace tovana::app
