#include "base/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace tovana::base {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                       1, 11, 12, 5,  9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
               block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 p;
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 block_words(const std::uint8_t* bytes) {
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
           std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::memcpy(out.data(), w.data(), sizeof out);
  return out;
}

// What is needed to produce either a chaining value or the root output of one node.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::memcpy(block.data(), left.data(), 32);
  std::memcpy(block.data() + 8, right.data(), 32);
  return {kIv, block, 0, 64, kParent};
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

void Blake3::push_chunk(const Words8& chunk_cv, std::uint64_t total_chunks) {
  Words8 cv = chunk_cv;
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    if (chunk_.len() == kChunkLen) {
      Output out{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64,
                 kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      std::uint64_t total = chunk_.counter + 1;
      push_chunk(out.chaining_value(), total);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    if (chunk_.block_len == 64) {
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64,
                                  flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    std::size_t want = std::min<std::size_t>(64 - chunk_.block_len, n);
    // Never fill past the chunk: the 16th block's bytes belong to this chunk only.
    want = std::min(want, kChunkLen - chunk_.len());
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, want);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + want);
    p += want;
    n -= want;
  }
  return *this;
}

Blake3& Blake3::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Hash256 Blake3::finalize() const {
  Output out{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, chunk_.block_len,
             kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
  for (int i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
  Words16 words = compress(out.cv, out.block, 0, out.block_len, out.flags | kRoot);
  Hash256 hash;
  for (int i = 0; i < 8; ++i) {
    hash[4 * i] = static_cast<std::uint8_t>(words[i]);
    hash[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    hash[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    hash[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
  return hash;
}

Hash256 blake3(std::span<const std::uint8_t> input) { return Blake3().update(input).finalize(); }
Hash256 blake3(std::string_view input) { return Blake3().update(input).finalize(); }

}  // namespace tovana::base
