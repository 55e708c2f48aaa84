/*
 * Opens the interface in a browser window without putting the host's address on a command line.
 * open_window checks the display variables, writes a private launch page that forwards to the
 * address, and starts chromium on it with the saved frame's arguments. Each launch folder is
 * recorded in one process-wide set. A detached thread per window deletes its folder after
 * kLaunchPageLifetime unless remove_launch_pages deleted it first, then collects the browser's
 * exit status.
 */
#include "app/host/browser_window.hpp"

#include "base/descriptor.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace tovana::app {
namespace {

bool names_a_display(const char* value) {
  return value != nullptr && value[0] != '\0';
}

// A browser handed the launch page by a running instance of its own reads it shortly after the
// process we started has already ended; this is well past that.
constexpr auto kLaunchPageLifetime = std::chrono::seconds(30);

// Escapes what could end the content attribute's quotes or open markup: a"b&c becomes
// a&quot;b&amp;c.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The folders of the launch pages not removed yet. Never destroyed: the threads that wait to remove
// them may still run as the process ends.
struct LaunchPages {
  // Guards `folders`; `removed` is signalled when remove_launch_pages empties the set, waking the
  // threads that wait on their folder.
  std::mutex mutex;
  std::condition_variable removed;
  std::set<std::filesystem::path> folders;
};

LaunchPages& launch_pages() {
  static auto* pages = new LaunchPages;
  return *pages;
}

Error io_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)))
      .context("failed to open the window");
}

}  // namespace

tl::expected<std::string, Error> write_launch_page(std::string_view url) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR, or none at all, falls back to /tmp.
  std::string base = runtime_dir && runtime_dir[0] == '/' ? runtime_dir : "/tmp";
  std::string folder = base + "/tovana-launch-XXXXXX";
  // mkdtemp replaces the six X's and creates the folder with mode 0700, so only this user can
  // enter it.
  if (!mkdtemp(folder.data())) return tl::make_unexpected(io_error("cannot make a folder", errno));
  std::string path = folder + "/launch.html";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    ::rmdir(folder.c_str());
    return tl::make_unexpected(io_error("cannot write the launch page", err));
  }
  std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\">\n<title>Tovana</title>\n",
      html_attribute(url));
  base::WriteResult wrote = base::write_all(fd, page);
  ::close(fd);
  // The descriptor is closed before the result is checked, so it is released on both paths; a
  // failed write leaves neither the file nor the folder behind.
  if (!wrote) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return tl::make_unexpected(io_error("cannot write the launch page", wrote.error));
  }
  return path;
}

std::vector<std::string> window_frame_arguments(const std::optional<WindowState>& saved) {
  // A state recorded while the window was maximized from the start has no normal frame (0 x 0).
  bool has_frame = saved && saved->width > 0 && saved->height > 0;
  std::vector<std::string> args;
  if (has_frame) {
    // A saved 800 x 500 at (10, 20) gives --window-size=900,600 and --window-position=10,20: the
    // size is raised to the minimum and the position kept.
    args.push_back(fmt::format("--window-size={},{}",
                               std::max<std::int64_t>(saved->width, kWindowMinWidth),
                               std::max<std::int64_t>(saved->height, kWindowMinHeight)));
    args.push_back(fmt::format("--window-position={},{}", saved->x, saved->y));
  } else {
    args.push_back(fmt::format("--window-size={},{}", kWindowWidth, kWindowHeight));
  }
  if (saved && saved->maximized) args.emplace_back("--start-maximized");
  if (saved && saved->fullscreen) args.emplace_back("--start-fullscreen");
  return args;
}

std::optional<std::vector<std::string>> window_command(std::string_view url, const char* display,
                                                       const char* wayland_display,
                                                       const std::optional<WindowState>& saved) {
  if (!names_a_display(display) && !names_a_display(wayland_display)) return std::nullopt;
  std::vector<std::string> command{"chromium", fmt::format("--app={}", url)};
  for (auto& arg : window_frame_arguments(saved))
    command.push_back(std::move(arg));
  return command;
}

tl::expected<void, Error> open_window(std::string_view url, const std::optional<WindowState>& saved,
                                      std::FILE* out) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  // This first call only tests for a display. The second call below uses the same display values,
  // so it also returns a command.
  if (!window_command(url, display, wayland_display)) {
    fmt::print(out, "Open {} in a browser to use Tovana.\n", url);
    std::fflush(out);
    return {};
  }
  auto launch_page = write_launch_page(url);
  if (!launch_page) return tl::make_unexpected(std::move(launch_page).error());
  auto command = window_command("file://" + *launch_page, display, wayland_display, saved);
  std::vector<char*> argv;
  for (auto& arg : *command)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::filesystem::path folder = std::filesystem::path(*launch_page).parent_path();
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return tl::make_unexpected(io_error(fmt::format("cannot start {}", argv[0]), err));
  }
  {
    // The folder is registered only once the browser has started; on a failed start it was already
    // removed above.
    std::lock_guard lock(launch_pages().mutex);
    launch_pages().folders.insert(folder);
  }
  std::thread([pid, folder] {
    LaunchPages& pages = launch_pages();
    {
      std::unique_lock lock(pages.mutex);
      // Wakes when remove_launch_pages has taken the folder out of the set or when the lifetime
      // ends; the predicate also absorbs spurious wake-ups.
      pages.removed.wait_for(lock, kLaunchPageLifetime,
                             [&] { return pages.folders.count(folder) == 0; });
      // erase returns 1 only while the folder is still recorded, so the folder is deleted here
      // exactly when remove_launch_pages has not done it already.
      if (pages.folders.erase(folder) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    }
    // The browser's exit status must be collected, or it stays behind as a zombie.
    int status = 0;
    // The wait runs after the lock is released, so a long-lived browser holds up neither
    // remove_launch_pages nor other windows. The loop repeats only when a signal interrupts
    // waitpid.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void remove_launch_pages() {
  LaunchPages& pages = launch_pages();
  std::lock_guard lock(pages.mutex);
  for (const auto& folder : pages.folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  pages.folders.clear();
  // Each waiting thread then finds its folder gone, skips its own removal and goes on to wait for
  // its browser.
  pages.removed.notify_all();
}

}  // namespace tovana::app
