#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace tovana::base {
namespace {

std::vector<std::uint8_t> varint_bytes(std::uint64_t v) {
  Writer w;
  w.varint(v);
  return w.take();
}

TEST(Encoding, UnsignedFormsAreShortest) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(varint_bytes(250), (B{0xFA}));
  EXPECT_EQ(varint_bytes(251), (B{0xFB, 0xFB, 0x00}));
  EXPECT_EQ(varint_bytes(65535), (B{0xFB, 0xFF, 0xFF}));
  EXPECT_EQ(varint_bytes(65536), (B{0xFC, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(varint_bytes(std::uint64_t{1} << 32),
            (B{0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace tovana::base
