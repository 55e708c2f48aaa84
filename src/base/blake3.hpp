#pragma once
// BLAKE3 with the default 256-bit output. Whole chunks are hashed several at a time by SIMD
// kernels chosen at run time (see blake3_kernels.hpp); the WebAssembly build keeps the portable
// code, and every path gives the same bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::base {

using Hash256 = std::array<std::uint8_t, 32>;

// A whole subtree of one input's hash tree, in bytes of that input: whole chunks, except that the
// input's last subtree ends where the input does.
struct Blake3Subtree {
  std::size_t offset = 0;
  std::size_t size = 0;
  friend bool operator==(const Blake3Subtree&, const Blake3Subtree&) = default;
};

// What hashing a subtree leaves for the combining: its top node, not yet compressed, so that a
// subtree which is the whole input can still become the root.
struct Blake3Node {
  std::array<std::uint32_t, 8> cv{};
  std::array<std::uint32_t, 16> block{};
  std::uint64_t counter = 0;
  std::uint32_t block_len = 0;
  std::uint32_t flags = 0;
};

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

  friend Blake3Node blake3_subtree(std::span<const std::uint8_t> input, Blake3Subtree subtree);

  // Starts at chunk number `first_chunk`, for a subtree that begins there.
  explicit Blake3(std::uint64_t first_chunk);
  // The top node of everything hashed so far.
  Blake3Node top() const;

  // `total` counts chunks, or subtrees of as many chunks as `cv` covers.
  void push_chunk(const std::array<std::uint32_t, 8>& cv, std::uint64_t total);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

Hash256 blake3(std::span<const std::uint8_t> input);
Hash256 blake3(std::string_view input);

// One input hashed as separate subtrees, each of which may be hashed on a thread of its own; the
// combined digest is exactly blake3(input).
//
//   auto parts = blake3_split(input.size(), threads);
//   nodes[i] = blake3_subtree(input, parts[i]);   // for each i, on any thread
//   Hash256 hash = blake3_combine(parts, nodes);
//
// blake3_split gives at most `parts` (at least 1) subtrees, in input order, as even as the tree
// allows: an input of one chunk or less stays whole.
std::vector<Blake3Subtree> blake3_split(std::size_t size, std::size_t parts);
// `subtree` is one of what blake3_split gave for input.size().
Blake3Node blake3_subtree(std::span<const std::uint8_t> input, Blake3Subtree subtree);
// `parts` exactly as blake3_split gave them and `nodes` their blake3_subtree results, in order.
Hash256 blake3_combine(std::span<const Blake3Subtree> parts, std::span<const Blake3Node> nodes);

}  // namespace tovana::base
