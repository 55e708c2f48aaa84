/*
 * Re-executes the running program in place. current_executable reads the /proc/self/exe link,
 * current_arguments splits /proc/self/cmdline at NUL bytes, and restart flushes stdio and then
 * hands both to the Exec it was given. Exec returns only with an errno value, which becomes the
 * error; every failure on the way is wrapped under one context message.
 */
#include "app/shell/restart.hpp"

#include "base/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

extern char** environ;

namespace tovana::app {
namespace {

using base::system_message;

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

int exec_program(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // The pointers borrow argv's buffers, which must last only until execve; a successful execve
  // never returns.
  for (const auto& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  ::execve(program.c_str(), pointers.data(), environ);
  return errno;
}

tl::expected<std::string, Error> current_executable() {
  // readlink neither terminates the result nor reports truncation, so a result that fills the
  // whole buffer is treated as too long.
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) {
    return tl::make_unexpected(
        Error(system_message(errno)).context("failed to find the running executable"));
  }
  if (static_cast<std::size_t>(n) >= path.size()) {
    return tl::make_unexpected(Error("the path of the running executable is too long"));
  }
  path.resize(static_cast<std::size_t>(n));
  // A replaced executable's link names the old file with a suffix; the path itself is the
  // new one.
  if (path.size() > kDeletedSuffix.size() &&
      std::string_view(path).substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
    std::string stripped = path.substr(0, path.size() - kDeletedSuffix.size());
    // "/opt/t/tovana (deleted)" becomes "/opt/t/tovana" only when that path exists and is
    // executable; otherwise the text is returned as read.
    if (::access(stripped.c_str(), X_OK) == 0) path = std::move(stripped);
  }
  return path;
}

tl::expected<std::vector<std::string>, Error> current_arguments() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::make_unexpected(
        Error(system_message(errno)).context("failed to read the command line"));
  }
  auto read = base::read_capped(fd, kMaxCommandLineBytes);
  ::close(fd);
  if (!read) {
    return tl::make_unexpected(
        Error(system_message(read.error())).context("failed to read the command line"));
  }
  const std::string& text = *read;
  // A command line past the cap is refused rather than cut short.
  if (text.size() > kMaxCommandLineBytes) {
    return tl::make_unexpected(Error("the command line is too long"));
  }
  // Each argument ends with a NUL byte; empty arguments are kept.
  std::vector<std::string> arguments;
  std::size_t begin = 0;
  // "a\0\0b\0" yields "a", "" and "b"; the final NUL adds no empty argument because the loop stops
  // at the text's end.
  while (begin < text.size()) {
    auto end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text, begin, end - begin);
    begin = end + 1;
  }
  if (arguments.empty()) return tl::make_unexpected(Error("the command line is empty"));
  return arguments;
}

tl::expected<void, Error> restart(const Exec& exec) {
  // wrap prefixes each cause with the same context message.
  auto wrap = Error::wrap("failed to restart the application");
  auto program = current_executable();
  if (!program) return tl::make_unexpected(wrap(program.error()));
  auto arguments = current_arguments();
  if (!arguments) return tl::make_unexpected(wrap(arguments.error()));
  // What is buffered would be lost with the old image.
  std::fflush(nullptr);
  // Reaching the next line means exec failed; error is its errno value.
  int error = exec(*program, *arguments);
  return tl::make_unexpected(wrap(Error(system_message(error))));
}

}  // namespace tovana::app
