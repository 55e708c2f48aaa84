#include "base/blake3.hpp"

#include "base/blake3_kernels.hpp"
#include "base/panic.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tovana::base {
namespace {

using blake3_kernels::kChunkEnd;
using blake3_kernels::kChunkLen;
using blake3_kernels::kChunkStart;
using blake3_kernels::kIv;
using blake3_kernels::kParent;
using blake3_kernels::kRoot;

// The most chunks handed to the kernels at once: enough to keep the widest one busy on the
// parent levels too.
constexpr std::size_t kMaxSubtreeChunks = 256;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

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
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  for (const auto& r : blake3_kernels::kSchedule) {
    g(s, 0, 4, 8, 12, block[r[0]], block[r[1]]);
    g(s, 1, 5, 9, 13, block[r[2]], block[r[3]]);
    g(s, 2, 6, 10, 14, block[r[4]], block[r[5]]);
    g(s, 3, 7, 11, 15, block[r[6]], block[r[7]]);
    g(s, 0, 5, 10, 15, block[r[8]], block[r[9]]);
    g(s, 1, 6, 11, 12, block[r[10]], block[r[11]]);
    g(s, 2, 7, 8, 13, block[r[12]], block[r[13]]);
    g(s, 3, 4, 9, 14, block[r[14]], block[r[15]]);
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

Words8 cv_words(const std::uint8_t* bytes) {
  Words8 w;
  for (int i = 0; i < 8; ++i) {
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
  Hash256 root() const {
    Words16 words = compress(cv, block, 0, block_len, flags | kRoot);
    Hash256 hash;
    for (int i = 0; i < 8; ++i) {
      hash[4 * i] = static_cast<std::uint8_t>(words[i]);
      hash[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
      hash[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
      hash[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
    return hash;
  }
};

Output output_of(const Blake3Node& node) {
  return {node.cv, node.block, node.counter, node.block_len, node.flags};
}

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::memcpy(block.data(), left.data(), 32);
  std::memcpy(block.data() + 8, right.data(), 32);
  return {kIv, block, 0, 64, kParent};
}

// The chaining value of the complete subtree over `chunks` (a power of two, at most
// kMaxSubtreeChunks) whole chunks at `input`, the first of them chunk number `counter`.
Words8 subtree_cv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter) {
  std::array<std::uint8_t, 32 * kMaxSubtreeChunks> a;
  std::array<std::uint8_t, 32 * kMaxSubtreeChunks> b;
  std::uint8_t* cvs = a.data();
  std::uint8_t* next = b.data();
  blake3_kernels::hash_many(
      {input, kChunkLen, chunks, kChunkLen / 64, counter, true, 0, kChunkStart, kChunkEnd}, cvs);
  // Each parent's block is two neighbouring chaining values, so a level is one more batch.
  for (std::size_t n = chunks; n > 1; n /= 2) {
    blake3_kernels::hash_many({cvs, 64, n / 2, 1, 0, false, kParent, 0, 0}, next);
    std::swap(cvs, next);
  }
  return cv_words(cvs);
}

}  // namespace

namespace blake3_kernels {

void hash1_portable(const Batch& batch, std::size_t first, std::uint8_t* out) {
  const std::uint8_t* input = batch.input + first * batch.stride;
  const std::uint64_t counter = batch.counter + (batch.increment_counter ? first : 0);
  Words8 cv = kIv;
  for (std::size_t block = 0; block < batch.blocks; ++block) {
    std::uint32_t flags = batch.flags;
    if (block == 0) flags |= batch.start_flags;
    if (block + 1 == batch.blocks) flags |= batch.end_flags;
    cv = first8(compress(cv, block_words(input + 64 * block), counter, 64, flags));
  }
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(cv[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(cv[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(cv[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(cv[i] >> 24);
  }
}

}  // namespace blake3_kernels

Blake3::Blake3() {
  chunk_.cv = kIv;
}

Blake3::Blake3(std::uint64_t first_chunk) {
  chunk_.cv = kIv;
  chunk_.counter = first_chunk;
}

void Blake3::push_chunk(const Words8& chunk_cv, std::uint64_t total) {
  Words8 cv = chunk_cv;
  // Merge completed subtrees: one per trailing zero bit of the count (of chunks, or of subtrees
  // of the size just pushed).
  while ((total & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total >>= 1;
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
    if (chunk_.len() == 0 && n > kChunkLen) {
      // Whole chunks go to the kernels a complete subtree at a time. The input's last chunk stays
      // buffered even when whole, since finalize must produce the root from it.
      const std::uint64_t whole = (n - 1) / kChunkLen;
      std::uint64_t chunks = kMaxSubtreeChunks;
      while (chunks > whole || chunk_.counter % chunks != 0)
        chunks /= 2;
      const Words8 cv = subtree_cv(p, chunks, chunk_.counter);
      chunk_.counter += chunks;
      push_chunk(cv, chunk_.counter >> std::countr_zero(chunks));
      p += chunks * kChunkLen;
      n -= chunks * kChunkLen;
      continue;
    }
    if (chunk_.block_len == 64) {
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv =
          first8(compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64, flags));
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

Blake3Node Blake3::top() const {
  Output out{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, chunk_.block_len,
             kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
  for (int i = stack_len_; i > 0; --i)
    out = parent_output(stack_[i - 1], out.chaining_value());
  return {out.cv, out.block, out.counter, out.block_len, out.flags};
}

Hash256 Blake3::finalize() const {
  return output_of(top()).root();
}

Hash256 blake3(std::span<const std::uint8_t> input) {
  return Blake3().update(input).finalize();
}
Hash256 blake3(std::string_view input) {
  return Blake3().update(input).finalize();
}

namespace {

// A subtree in chunks: the first one's number and how many (the last may be partial).
struct ChunkRange {
  std::uint64_t first;
  std::uint64_t count;
  bool operator==(const ChunkRange&) const = default;
};

std::uint64_t chunks_in(std::size_t size) {
  return std::max<std::uint64_t>(1, (size + kChunkLen - 1) / kChunkLen);
}

ChunkRange chunk_range(const Blake3Subtree& subtree) {
  TOVANA_ASSERT(subtree.offset % kChunkLen == 0);
  return {subtree.offset / kChunkLen, chunks_in(subtree.size)};
}

// The left child of a node of `count` chunks (at least two) has the largest power of two fewer.
std::uint64_t left_chunks(std::uint64_t count) {
  return std::bit_floor(count - 1);
}

// The top node of the subtree `range`, from the parts that cover it, `next` onwards.
Output combined(ChunkRange range, std::span<const Blake3Subtree> parts,
                std::span<const Blake3Node> nodes, std::size_t& next) {
  if (next < parts.size() && chunk_range(parts[next]) == range) return output_of(nodes[next++]);
  // Parts that do not tile the tree would give a digest of nothing in particular.
  TOVANA_ASSERT(range.count > 1);
  const std::uint64_t left = left_chunks(range.count);
  const Words8 l = combined({range.first, left}, parts, nodes, next).chaining_value();
  const Words8 r =
      combined({range.first + left, range.count - left}, parts, nodes, next).chaining_value();
  return parent_output(l, r);
}

}  // namespace

std::vector<Blake3Subtree> blake3_split(std::size_t size, std::size_t parts) {
  std::vector<ChunkRange> ranges{{0, chunks_in(size)}};
  while (ranges.size() < parts) {
    auto widest = std::max_element(ranges.begin(), ranges.end(),
                                   [](const auto& a, const auto& b) { return a.count < b.count; });
    if (widest->count < 2) break;
    const ChunkRange whole = *widest;
    const std::uint64_t left = left_chunks(whole.count);
    *widest = {whole.first, left};
    ranges.insert(widest + 1, ChunkRange{whole.first + left, whole.count - left});
  }
  std::vector<Blake3Subtree> out;
  out.reserve(ranges.size());
  for (const ChunkRange& range : ranges) {
    const std::size_t offset = range.first * kChunkLen;
    out.push_back({offset, std::min<std::size_t>(range.count * kChunkLen, size - offset)});
  }
  return out;
}

Blake3Node blake3_subtree(std::span<const std::uint8_t> input, Blake3Subtree subtree) {
  TOVANA_ASSERT(subtree.offset <= input.size() && subtree.size <= input.size() - subtree.offset);
  // A node of the tree starts on a multiple of its width rounded up to a power of two; the
  // hasher's merging counts on that (elsewhere it would merge with chunks it never saw).
  const ChunkRange range = chunk_range(subtree);
  TOVANA_ASSERT(range.first % std::bit_ceil(range.count) == 0);
  Blake3 hasher(subtree.offset / kChunkLen);
  hasher.update(input.subspan(subtree.offset, subtree.size));
  return hasher.top();
}

Hash256 blake3_combine(std::span<const Blake3Subtree> parts, std::span<const Blake3Node> nodes) {
  TOVANA_ASSERT(!parts.empty() && parts.size() == nodes.size());
  const Blake3Subtree& last = parts.back();
  std::size_t next = 0;
  const Output root = combined({0, chunks_in(last.offset + last.size)}, parts, nodes, next);
  TOVANA_ASSERT(next == parts.size());
  return root.root();
}

}  // namespace tovana::base
