/*
 * Tests for saturating_cast and round_half_even. They cover truncation toward zero and clamping at
 * both ends of signed and unsigned targets of 8, 32 and 64 bits. They also check that NaN becomes
 * zero, that ties go to the even neighbour and that other fractions round to nearest.
 */
#include "resize/convert.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tovana::resize {
namespace {

TEST(SaturatingCast, TruncatesClampsAndZeroesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturating_cast<std::int32_t>(2.9f), 2);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9f), -2);
  EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  // 2147483648 is 2^31, the kLimit for int32, so v >= kLimit gives the maximum, while the value
  // one below it goes through the cast exactly.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.0), 2147483647);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5f), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-7.0f), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(1e20f), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e19), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e19f), std::numeric_limits<std::int64_t>::min());
  // 1.8e19 lies below 2^64, so it takes the plain cast and must equal that cast's result.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8e19), std::uint64_t(1.8e19));
}

TEST(RoundHalfEven, HalvesGoToEven) {
  EXPECT_EQ(round_half_even(0.5f), 0.0f);
  EXPECT_EQ(round_half_even(1.5f), 2.0f);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(round_half_even(-3.5f), -4.0f);
  EXPECT_EQ(round_half_even(2.4f), 2.0f);
  EXPECT_EQ(round_half_even(1066.6667f), 1067.0f);
}

}  // namespace
}  // namespace tovana::resize
