// Four inputs at once in 128-bit vectors, one 32-bit lane per input.
#include "base/blake3_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Compresses four BLAKE3 inputs of the same shape at once with SSE4.1, one 32-bit lane per input
// in each 128-bit vector. hash4_sse41 takes each lane's pointer and counter from the Batch,
// compresses block by block with the message transposed into word vectors by load_block, and
// carries the chaining value from block to block. At the end it writes 32 bytes for each of the
// four lanes, the last input's result repeated for lanes past the batch's end.
#define TOVANA_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

namespace tovana::base::blake3_kernels {
namespace {

using V = __m128i;
constexpr std::size_t kLanes = 4;

TOVANA_SSE41 V add(V a, V b) {
  return _mm_add_epi32(a, b);
}
TOVANA_SSE41 V xor_(V a, V b) {
  return _mm_xor_si128(a, b);
}
TOVANA_SSE41 V set1(std::uint32_t x) {
  return _mm_set1_epi32(static_cast<int>(x));
}
TOVANA_SSE41 V rotr16(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
TOVANA_SSE41 V rotr12(V x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
TOVANA_SSE41 V rotr8(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
TOVANA_SSE41 V rotr7(V x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

TOVANA_SSE41 void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rotr16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rotr8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr7(xor_(v[b], v[c]));
}

// One round, with the word order fixed at compile time so that no index is looked up.
template <std::size_t R>
TOVANA_SSE41 void mix_round(V* v, const V* m) {
  constexpr const auto& s = kSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows a..d (one input each) become columns (one word of every input each).
TOVANA_SSE41 void transpose(V& a, V& b, V& c, V& d) {
  // Example: the 32-bit unpacks give ab_lo = a0 b0 a1 b1 and ab_hi = a2 b2 a3 b3, and the 64-bit
  // unpacks then give a = a0 b0 c0 d0 through d = a3 b3 c3 d3.
  const V ab_lo = _mm_unpacklo_epi32(a, b);
  const V ab_hi = _mm_unpackhi_epi32(a, b);
  const V cd_lo = _mm_unpacklo_epi32(c, d);
  const V cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

TOVANA_SSE41 void load_block(const std::uint8_t* const* lanes, std::size_t offset, V* m) {
  for (int q = 0; q < 4; ++q) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Each lane loads 16 bytes, four words, of quarter q of the block; after the transpose m[4q
      // + j] holds word 4q + j of every lane.
      m[4 * q + l] = _mm_loadu_si128(reinterpret_cast<const V*>(lanes[l] + offset + 16 * q));
    }
    transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

}  // namespace

__attribute__((target("sse4.1"))) void hash4_sse41(const Batch& batch, std::size_t first,
                                                   std::uint8_t* out) {
  const std::uint8_t* lanes[kLanes];
  alignas(16) std::uint32_t lo[kLanes];
  alignas(16) std::uint32_t hi[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    // Lanes past the batch's end repeat its last input; the caller drops their results.
    const std::size_t input = std::min(first + l, batch.count - 1);
    lanes[l] = batch.input + input * batch.stride;
    // Chunks count up from batch.counter by input index, so counter 3 and input 2 give 5; parents
    // all share batch.counter.
    const std::uint64_t counter = batch.counter + (batch.increment_counter ? input : 0);
    lo[l] = static_cast<std::uint32_t>(counter);
    hi[l] = static_cast<std::uint32_t>(counter >> 32);
  }
  const V counter_lo = _mm_load_si128(reinterpret_cast<const V*>(lo));
  const V counter_hi = _mm_load_si128(reinterpret_cast<const V*>(hi));

  V h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = set1(kIv[i]);
  for (std::size_t block = 0; block < batch.blocks; ++block) {
    V m[16];
    load_block(lanes, block * kBlockLen, m);
    std::uint32_t flags = batch.flags;
    if (block == 0) flags |= batch.start_flags;
    // A one-block batch gets both start and end flags on its only block.
    if (block + 1 == batch.blocks) flags |= batch.end_flags;
    // The state is the running chaining value, four IV words, the counter's low and high halves,
    // the block length of 64 and the flags.
    V v[16] = {h[0],         h[1],         h[2],       h[3],         h[4],
               h[5],         h[6],         h[7],       set1(kIv[0]), set1(kIv[1]),
               set1(kIv[2]), set1(kIv[3]), counter_lo, counter_hi,   set1(kBlockLen),
               set1(flags)};
    mix_round<0>(v, m);
    mix_round<1>(v, m);
    mix_round<2>(v, m);
    mix_round<3>(v, m);
    mix_round<4>(v, m);
    mix_round<5>(v, m);
    mix_round<6>(v, m);
    // The XOR of the two halves is the new chaining value, used by the next block or written out.
    for (int i = 0; i < 8; ++i)
      h[i] = xor_(v[i], v[i + 8]);
  }

  alignas(16) std::uint32_t words[8][kLanes];
  for (int i = 0; i < 8; ++i)
    _mm_store_si128(reinterpret_cast<V*>(words[i]), h[i]);
  // words[i][l] is word i of lane l, so this turns columns back into each lane's 32 bytes.
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 8; ++i)
      std::memcpy(out + 32 * l + 4 * i, &words[i][l], 4);
  }
}

}  // namespace tovana::base::blake3_kernels

#endif
