#include "base/blake3.hpp"

#include "base/hex.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Sizes around block (64 B) and chunk (1 KiB) edges, and chunk counts that make uneven trees.
TEST(Blake3, MatchesB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  const std::size_t sizes[] = {1,       63,           64,   65,           1023,          1024,
                               1025,    2048,         2049, 3 * 1024 + 5, 31 * 1024 - 1, 100'003,
                               1 << 20, (1 << 20) + 1};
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

  ASSERT_EQ(lines.size(), std::size(sizes)) << command;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(to_hex(blake3(pattern(sizes[i]))), lines[i]) << sizes[i] << " bytes";
  }
}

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

}  // namespace
}  // namespace tovana::base
