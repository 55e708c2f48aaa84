// Eight inputs at once in 256-bit vectors, one 32-bit lane per input.
#include "base/blake3_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Compresses eight BLAKE3 inputs of the same shape at once with AVX2, each 256-bit vector holding
// the same 32-bit word of all eight. hash8_avx2 sets up each lane's input pointer and counter from
// the Batch. Then, for each 64-byte block, load_block gathers and transposes the message words,
// seven mix_round calls mix every lane together, and the result becomes the next block's chaining
// value. At the end the state is transposed back through memory into 32 bytes per lane.
#define TOVANA_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace tovana::base::blake3_kernels {
namespace {

using V = __m256i;
constexpr std::size_t kLanes = 8;

TOVANA_AVX2 V add(V a, V b) {
  return _mm256_add_epi32(a, b);
}
TOVANA_AVX2 V xor_(V a, V b) {
  return _mm256_xor_si256(a, b);
}
TOVANA_AVX2 V set1(std::uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}
TOVANA_AVX2 V rotr16(V x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                          5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Rotations by 12 and 7 bits do not fall on byte boundaries, so each is a right shift, a left
// shift by the rest of 32, and an OR.
TOVANA_AVX2 V rotr12(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TOVANA_AVX2 V rotr8(V x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                          4, 9, 10, 11, 8, 13, 14, 15, 12));
}
TOVANA_AVX2 V rotr7(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

TOVANA_AVX2 void g(V* v, int a, int b, int c, int d, V x, V y) {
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
TOVANA_AVX2 void mix_round(V* v, const V* m) {
  // The k-th of the eight G calls takes message words s[2k] and s[2k+1]; the first four mix the
  // state's columns and the last four its diagonals.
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

// Rows (one input each) become columns (one word of every input each).
TOVANA_AVX2 void transpose(V* r) {
  V t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // In each 128-bit half k, u[j] and u[4 + j] hold word 4k + j of inputs 0-3 and 4-7.
  V u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    // 0x20 joins the low halves of u[j] and u[4 + j] into word j of all eight inputs, and 0x31
    // joins the high halves into word 4 + j.
    r[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    r[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

TOVANA_AVX2 void load_block(const std::uint8_t* const* lanes, std::size_t offset, V* m) {
  for (int q = 0; q < 2; ++q) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Each lane loads 32 bytes, eight little-endian words, of block half q; after the transpose
      // m[k] holds message word k of every lane.
      m[8 * q + l] = _mm256_loadu_si256(reinterpret_cast<const V*>(lanes[l] + offset + 32 * q));
    }
    transpose(m + 8 * q);
  }
}

}  // namespace

__attribute__((target("avx2"))) void hash8_avx2(const Batch& batch, std::size_t first,
                                                std::uint8_t* out) {
  const std::uint8_t* lanes[kLanes];
  alignas(32) std::uint32_t lo[kLanes];
  alignas(32) std::uint32_t hi[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    // Lanes past the batch's end repeat its last input; the caller drops their results.
    const std::size_t input = std::min(first + l, batch.count - 1);
    lanes[l] = batch.input + input * batch.stride;
    // Example: with increment_counter set, counter 5, first 8 and lane 2 give input 10 and counter
    // 15; a parent batch gives every lane counter 5.
    const std::uint64_t counter = batch.counter + (batch.increment_counter ? input : 0);
    lo[l] = static_cast<std::uint32_t>(counter);
    hi[l] = static_cast<std::uint32_t>(counter >> 32);
  }
  const V counter_lo = _mm256_load_si256(reinterpret_cast<const V*>(lo));
  const V counter_hi = _mm256_load_si256(reinterpret_cast<const V*>(hi));

  V h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = set1(kIv[i]);
  for (std::size_t block = 0; block < batch.blocks; ++block) {
    V m[16];
    load_block(lanes, block * kBlockLen, m);
    std::uint32_t flags = batch.flags;
    // A batch of one block, as for parents, gets both the start and end flags on that block.
    if (block == 0) flags |= batch.start_flags;
    if (block + 1 == batch.blocks) flags |= batch.end_flags;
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
    // Only the XOR of the two state halves is kept: the eight-word chaining value for the next
    // block, or the result.
    for (int i = 0; i < 8; ++i)
      h[i] = xor_(v[i], v[i + 8]);
  }

  alignas(32) std::uint32_t words[8][kLanes];
  for (int i = 0; i < 8; ++i)
    _mm256_store_si256(reinterpret_cast<V*>(words[i]), h[i]);
  // Storing puts word i of every lane in words[i]; reading across l gathers each lane's eight
  // words back into its own 32 output bytes.
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 8; ++i)
      std::memcpy(out + 32 * l + 4 * i, &words[i][l], 4);
  }
}

}  // namespace tovana::base::blake3_kernels

#endif
