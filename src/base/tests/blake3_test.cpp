#include "base/blake3.hpp"

#include "base/blake3_kernels.hpp"
#include "base/hex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovana::base {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(to_hex(blake3(std::span<const std::uint8_t>{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

bool have_b3sum() {
  return std::system("command -v b3sum >/dev/null 2>&1") == 0;
}

// b3sum's hex digests of pattern(size) for each size, or fewer lines when it fails.
std::vector<std::string> b3sum_of(const std::vector<std::size_t>& sizes) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("tovana-blake3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = "b3sum --no-names";
  for (std::size_t size : sizes) {
    const auto path = dir / std::to_string(size);
    const auto data = pattern(size);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    command += ' ';
    command += shell_quote(path.string());
  }

  std::vector<std::string> lines;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, out))
      lines.emplace_back(line, 64);
    ::pclose(out);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

// b3sum's digests for `sizes` as b3sum_of gives them, or nothing when b3sum is not installed.
std::vector<std::string> b3sum_if_installed(const std::vector<std::size_t>& sizes) {
  if (!have_b3sum()) return {};
  auto lines = b3sum_of(sizes);
  EXPECT_EQ(lines.size(), sizes.size()) << "b3sum failed";
  lines.resize(sizes.size());
  return lines;
}

// Sizes around block (64 B) and chunk (1 KiB) edges, and chunk counts that make uneven trees.
TEST(Blake3, MatchesB3sum) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  const std::vector<std::size_t> sizes = {
      1,       63,      64,           65, 1023, 1024, 1025, 2048, 2049, 3 * 1024 + 5, 31 * 1024 - 1,
      100'003, 1 << 20, (1 << 20) + 1};
  const auto lines = b3sum_of(sizes);
  ASSERT_EQ(lines.size(), sizes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(to_hex(blake3(pattern(sizes[i]))), lines[i]) << sizes[i] << " bytes";
  }
}

using blake3_kernels::Kernel;

// Each test chooses a kernel; the next one starts from the processor's best again.
class Blake3Kernels : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!blake3_kernels::available(GetParam())) {
      GTEST_SKIP() << "this processor lacks " << blake3_kernels::name(GetParam());
    }
  }
  void TearDown() override { blake3_kernels::use(blake3_kernels::best()); }
};

TEST_P(Blake3Kernels, AgreeWithPortableAndB3sum) {
  const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, (64 << 10) + 1, 16 << 20};
  const auto lines = b3sum_if_installed(sizes);
  const bool b3sum = !lines.empty();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto data = pattern(sizes[i]);
    blake3_kernels::use(Kernel::portable);
    const Hash256 portable = blake3(data);
    blake3_kernels::use(GetParam());
    EXPECT_EQ(blake3(data), portable) << sizes[i] << " bytes";
    if (b3sum) {
      EXPECT_EQ(to_hex(blake3(data)), lines[i]) << sizes[i] << " bytes";
    }
  }
  if (!b3sum) GTEST_SKIP() << "b3sum is not installed: compared with the portable code only";
}

// Straight at the kernels, lane by lane: chunk counters that carry into their high word part way
// through a group of lanes, and parents (one block, no counter). 31 inputs leave a remainder for
// every narrower kernel too.
TEST_P(Blake3Kernels, LanesMatchPortableOneByOne) {
  using blake3_kernels::Batch;
  constexpr std::size_t kCount = 31;
  const auto input = pattern(kCount * blake3_kernels::kChunkLen);
  const Batch batches[] = {
      {input.data(), blake3_kernels::kChunkLen, kCount, 16, (std::uint64_t{1} << 32) - 5, true, 0,
       blake3_kernels::kChunkStart, blake3_kernels::kChunkEnd},
      {input.data() + 7, 64, kCount, 1, 0, false, blake3_kernels::kParent, 0, 0},
  };
  for (const Batch& batch : batches) {
    std::vector<std::uint8_t> expected(32 * kCount);
    for (std::size_t i = 0; i < kCount; ++i)
      blake3_kernels::hash1_portable(batch, i, expected.data() + 32 * i);
    std::vector<std::uint8_t> got(32 * kCount);
    blake3_kernels::hash_many(batch, got.data(), GetParam());
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_TRUE(
          std::equal(got.begin() + 32 * i, got.begin() + 32 * (i + 1), expected.begin() + 32 * i))
          << "input " << i << " of " << batch.blocks << "-block batch";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Blake3Kernels,
                         ::testing::Values(Kernel::portable, Kernel::sse41, Kernel::avx2,
                                           Kernel::avx512),
                         [](const ::testing::TestParamInfo<Kernel>& info) -> std::string {
                           switch (info.param) {
                             case Kernel::portable:
                               return "portable";
                             case Kernel::sse41:
                               return "sse41";
                             case Kernel::avx2:
                               return "avx2";
                             case Kernel::avx512:
                               return "avx512";
                           }
                           return "unknown";
                         });

TEST(Blake3, IncrementalPiecesEqualOneShot) {
  const auto data = pattern((1 << 20) + 12'345);
  const std::size_t pieces[] = {1, 7, 0, 63, 64, 65, 1000, 1023, 1024, 1025, 4097};
  Blake3 hasher;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
    hasher.update(std::span(data).subspan(at, n));
    at += n;
    // Finishing must not disturb the state: more input may follow.
    if (i % 97 == 0) {
      EXPECT_EQ(hasher.finalize(), blake3(std::span(data).first(at))) << at << " bytes";
    }
  }
  EXPECT_EQ(hasher.finalize(), blake3(data));
}

// Sizes around chunk edges and around subtrees of 2, 8 and 256 chunks (the widest batch the
// kernels take), split into 1 to 8 parts: the parts tile the input in order, as many as the chunks
// allow, and combine to the sequential digest and to b3sum's.
TEST(Blake3, SplitIntoSubtreesCombinesToTheSequentialDigest) {
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          1023,
                                          1024,
                                          1025,
                                          2048,
                                          2049,
                                          3 * 1024 + 5,
                                          8 * 1024 - 1,
                                          8 * 1024,
                                          8 * 1024 + 1,
                                          31 * 1024 - 1,
                                          100'003,
                                          256 * 1024 + 1,
                                          257 * 1024,
                                          (1 << 20) + 1,
                                          3'700'001};
  const auto lines = b3sum_if_installed(sizes);
  const bool b3sum = !lines.empty();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto data = pattern(sizes[i]);
    const Hash256 sequential = blake3(data);
    if (b3sum) {
      EXPECT_EQ(to_hex(sequential), lines[i]) << sizes[i] << " bytes";
    }
    const std::size_t chunks = std::max<std::size_t>(1, (sizes[i] + 1023) / 1024);
    for (std::size_t n = 1; n <= 8; ++n) {
      const auto parts = blake3_split(data.size(), n);
      ASSERT_EQ(parts.size(), std::min(n, chunks)) << sizes[i] << " bytes, " << n << " parts";
      std::size_t at = 0;
      for (const Blake3Subtree& part : parts) {
        EXPECT_EQ(part.offset, at);
        at += part.size;
      }
      EXPECT_EQ(at, data.size());
      // Hashed last to first: each subtree stands on its own.
      std::vector<Blake3Node> nodes(parts.size());
      for (std::size_t p = parts.size(); p > 0; --p)
        nodes[p - 1] = blake3_subtree(data, parts[p - 1]);
      EXPECT_EQ(blake3_combine(parts, nodes), sequential)
          << sizes[i] << " bytes, " << n << " parts";
    }
  }
  if (!b3sum) GTEST_SKIP() << "b3sum is not installed: compared with the sequential hash only";
}

// Parts that are not nodes of the tree are refused: three chunks are a pair and a single one,
// never a single one and a pair, and combining needs every part.
TEST(Blake3DeathTest, PartsOffTheTreePanic) {
  const auto data = pattern(3 * 1024);
  EXPECT_DEATH(blake3_subtree(data, {1024, 2048}), "assertion failed");
  const std::vector<Blake3Subtree> gap = {{0, 1024}, {2048, 1024}};
  const std::vector<Blake3Node> nodes = {blake3_subtree(data, gap[0]),
                                         blake3_subtree(data, gap[1])};
  EXPECT_DEATH(blake3_combine(gap, nodes), "assertion failed");
}

}  // namespace
}  // namespace tovana::base
