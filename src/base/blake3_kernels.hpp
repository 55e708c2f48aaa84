#pragma once
// The many-lane core under `Blake3`: compresses several independent inputs at once, one per SIMD
// lane, with their message words transposed so that each vector holds the same word of every
// input. The portable kernel is the reference and the only one the WebAssembly build has; the x86
// kernels are chosen at run time from what the processor offers. Not part of the public interface:
// `Blake3` and the tests are its only users.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovana::base::blake3_kernels {

inline constexpr std::array<std::uint32_t, 8> kIv = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr std::uint32_t kChunkStart = 1;
inline constexpr std::uint32_t kChunkEnd = 2;
inline constexpr std::uint32_t kParent = 4;
inline constexpr std::uint32_t kRoot = 8;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

// Which message word each G step reads, for each of the seven rounds: the permutation applied
// round after round, worked out once so the kernels index words rather than move them.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                        1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i)
    s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i)
      s[r][i] = s[r - 1][permutation[i]];
  }
  return s;
}();

// `count` inputs of `blocks` (at least one) whole 64-byte blocks each, the i-th at
// `input + i * stride`, all starting from the IV. Input i uses counter `counter + i` when
// `increment_counter` is set (chunks) and `counter` otherwise (parents). Every block carries
// `flags`, the first also `start_flags` and the last also `end_flags`.
struct Batch {
  const std::uint8_t* input;
  std::size_t stride;
  std::size_t count;
  std::size_t blocks;
  std::uint64_t counter;
  bool increment_counter;
  std::uint32_t flags;
  std::uint32_t start_flags;
  std::uint32_t end_flags;
};

// From narrowest to widest; each level also uses the narrower ones for what is left over.
enum class Kernel : std::uint8_t { portable, sse41, avx2, avx512 };

const char* name(Kernel kernel);
bool available(Kernel kernel);
// The widest kernel this processor has.
Kernel best();
// The kernel `Blake3` uses; `best()` unless a test chose another with `use`.
Kernel active();
// For tests: makes `Blake3` use `kernel` (which must be available) and nothing wider.
void use(Kernel kernel);

// Writes the 32-byte chaining value of each input of `batch`, in order, to `out`, with `widest`
// and the narrower kernels. `out` may not overlap the input.
void hash_many(const Batch& batch, std::uint8_t* out, Kernel widest);
inline void hash_many(const Batch& batch, std::uint8_t* out) {
  hash_many(batch, out, active());
}

// The kernels themselves: each hashes inputs `first` to `first + lanes - 1` of `batch` (1, 4, 8
// and 16 lanes) and writes their chaining values to `out` onwards. Lanes past the end of the
// batch repeat its last input, so a short group still writes a whole group's values. The x86
// ones exist only in x86-64 builds and may only be called when `available` says so.
void hash1_portable(const Batch& batch, std::size_t first, std::uint8_t* out);
#if defined(__x86_64__)
void hash4_sse41(const Batch& batch, std::size_t first, std::uint8_t* out);
void hash8_avx2(const Batch& batch, std::size_t first, std::uint8_t* out);
void hash16_avx512(const Batch& batch, std::size_t first, std::uint8_t* out);
#endif

}  // namespace tovana::base::blake3_kernels
