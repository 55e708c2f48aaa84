/*
 * Tests compilation::page_size, which turns a page's width and height, given as doubles, into
 * whole-pixel surface dimensions or an error message.
 */
#include "renderer/frame/compile_page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovana::renderer {
namespace {

// Fractions round up, so 1000.2 gives 1001 and 0.1 gives 1; 32768x8192 is accepted but one more in
// either direction is refused; zero, negative, infinite and NaN values are refused; and 5e9 is
// refused for overflowing u32.
TEST(PageSizeTest, LimitsAndRounding) {
  struct Case {
    double width, height;
    const char* error;  // nullptr: accepted
    compilation::PageSize size;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {32768, 8192, nullptr, {32768, 8192}},
      {32768, 8193, "invalid renderer input: page surface 32768x8193 exceeds renderer limits", {}},
      {32769, 1, "invalid renderer input: page surface 32769x1 exceeds renderer limits", {}},
      {1000.2, 10, nullptr, {1001, 10}},
      {0.1, 0.5, nullptr, {1, 1}},
      {0, 10, "invalid renderer input: page dimensions must be finite and positive", {}},
      {-5, 10, "invalid renderer input: page dimensions must be finite and positive", {}},
      {10, inf, "invalid renderer input: page dimensions must be finite and positive", {}},
      {nan, 10, "invalid renderer input: page dimensions must be finite and positive", {}},
      {5e9, 1, "invalid renderer input: page dimensions exceed u32", {}},
  };
  for (const Case& c : cases) {
    const auto size = compilation::page_size(c.width, c.height);
    if (c.error == nullptr) {
      ASSERT_TRUE(size.has_value()) << c.width << "x" << c.height << ": " << size.error().text();
      EXPECT_EQ(*size, c.size);
    } else {
      ASSERT_FALSE(size.has_value()) << c.width << "x" << c.height;
      EXPECT_EQ(size.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovana::renderer
