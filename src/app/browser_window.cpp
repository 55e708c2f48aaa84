/*
 * Opens the given address in a chromium app window of fixed size when the environment names an X
 * or Wayland display, and otherwise prints the address for the user to open. window_command builds
 * the argument list from the two display variables. open_window reads those variables, spawns the
 * command through the PATH and leaves a detached thread to reap the child.
 */
#include "app/browser_window.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tovana::app {
namespace {

bool names_a_display(const char* value) {
  // An unset variable and an empty one both count as no display.
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::optional<std::vector<std::string>> window_command(std::string_view url, const char* display,
                                                       const char* wayland_display) {
  if (!names_a_display(display) && !names_a_display(wayland_display)) return std::nullopt;
  return std::vector<std::string>{
      "chromium",
      fmt::format("--app={}", url),
      fmt::format("--window-size={},{}", kWindowWidth, kWindowHeight),
  };
}

tl::expected<void, Error> open_window(std::string_view url, std::FILE* out) {
  auto command = window_command(url, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (!command) {
    fmt::print(out, "Open {} in a browser to use Tovana.\n", url);
    std::fflush(out);
    return {};
  }
  std::vector<char*> argv;
  for (auto& arg : *command)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    return tl::make_unexpected(
        Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(err)))
            .context("failed to open the window"));
  }
  // The browser outlives nothing of ours, but its exit status must be collected.
  std::thread([pid] {
    int status = 0;
    // The wait is retried only when a signal interrupts it; any other failure ends the thread.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tovana::app
