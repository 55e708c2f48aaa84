#pragma once
// BLAKE3 with the default 256-bit output. Whole chunks are hashed several at a time by SIMD
// kernels chosen at run time (see blake3_kernels.hpp); the WebAssembly build keeps the portable
// code, and every path gives the same bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovana::base {

using Hash256 = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();

  Blake3& update(std::span<const std::uint8_t> input);
  Blake3& update(std::string_view input);
  // Leaves the hasher unchanged, so more input may follow.
  Hash256 finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return 64u * blocks_compressed + block_len; }
  };

  // `total` counts chunks, or subtrees of as many chunks as `cv` covers.
  void push_chunk(const std::array<std::uint32_t, 8>& cv, std::uint64_t total);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

Hash256 blake3(std::span<const std::uint8_t> input);
Hash256 blake3(std::string_view input);

}  // namespace tovana::base
