/*
 * Death tests for panics. A failed assertion prints a fixed-form message naming the file, the line
 * and the failed expression, then the process dies of SIGABRT. It dies the same way when an
 * installed panic hook returns.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace tovana::base {
namespace {

// The assertion sits two lines below, so the expected line number follows it. Moving either line
// breaks the test.
constexpr int kAssertLine = __LINE__ + 2;
void check_page_count(int pages) {
  TOVANA_ASSERT(pages == 3);
}

void hook_that_returns(std::string_view message, const SourceLocation& where) {
  std::fprintf(stderr, "hook got '%.*s' from line %d\n", static_cast<int>(message.size()),
               message.data(), where.line);
}

class PanicDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test rather than forking the
  // running process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, FailedAssertionPrintsMessageAndLocationThenAborts) {
  const std::string expected =
      "tovana panicked at [^ ]*panic_test\\.cpp:" + std::to_string(kAssertLine) +
      ": assertion failed: pages == 3";
  EXPECT_EXIT(check_page_count(4), ::testing::KilledBySignal(SIGABRT), expected);
}

TEST_F(PanicDeathTest, AbortsEvenWhenTheHookReturns) {
  // The hook is installed inside the dying child, so the parent's hook stays untouched.
  EXPECT_EXIT(
      {
        set_panic_hook(&hook_that_returns);
        TOVANA_PANIC("page {} of {} is missing", 3, 7);
      },
      ::testing::KilledBySignal(SIGABRT), "hook got 'page 3 of 7 is missing' from line [0-9]+");
}

}  // namespace
}  // namespace tovana::base
