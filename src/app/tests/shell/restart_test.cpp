/*
 * Tests restart, which runs the current program again with its current arguments through a given
 * exec function. Also tests that the real exec_program returns the system's error number when the
 * program is absent.
 */
#include "app/shell/restart.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

TEST(Restart, ExecutesTheRunningProgramWithItsArguments) {
  std::string program;
  Argv arguments;
  auto failed = restart([&](const std::string& p, const Argv& a) {
    program = p;
    arguments = a;
    return EACCES;  // returning at all is a failure
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "failed to restart the application: Permission denied");
  // The program is the resolved /proc/self/exe, and arguments[0] names the same file.
  EXPECT_EQ(fs::path(program), fs::canonical("/proc/self/exe"));
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(fs::path(arguments[0]).filename(), fs::path(program).filename());
  EXPECT_EQ(current_arguments(), arguments);
}

TEST(Restart, TheRealExecReportsWhyItFailed) {
  EXPECT_EQ(exec_program("/nonexistent/tovana", {"tovana"}), ENOENT);
}

}  // namespace
}  // namespace tovana::app
