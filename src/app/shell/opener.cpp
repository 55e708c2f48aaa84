/*
 * Starts helper programs without a shell and checks what the opener may be handed. spawn_detached
 * builds a null-terminated pointer array over the argument strings, clears the signal mask and
 * restores the default SIGPIPE action in the child through spawn attributes, and reaps the child
 * on a detached thread. open_url and reveal_item_in_dir validate their input and then pass an
 * argument vector to the Spawner given to them.
 */
#include "app/shell/opener.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kAllowedPrefixes = {"mailto:", "tel:", "http://",
                                                              "https://"};

}  // namespace

tl::expected<void, Error> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return tl::make_unexpected(Error("no program to start"));
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // The pointers borrow the strings' buffers, which stay valid because argv is held unchanged
  // through the posix_spawnp call.
  for (const auto& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  // Worker threads may block signals, and a server in this process may ignore broken pipes; the
  // program inherits neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the two signal sets above would not be applied.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int error =
      posix_spawnp(&pid, argv.front().c_str(), nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return tl::make_unexpected(Error(std::error_code(error, std::system_category()).message())
                                   .context(fmt::format("failed to start {}", argv.front())));
  }
  // Waiting reaps the child so it does not linger as a zombie; the loop retries only on EINTR and
  // ends on any other error.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool url_is_allowed(std::string_view url) {
  for (auto prefix : kAllowedPrefixes) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

tl::expected<void, Error> open_url(std::string_view url, const Spawner& spawn) {
  if (!url_is_allowed(url)) {
    return tl::make_unexpected(Error(fmt::format(
        "refused to open {}: only mailto:, tel:, http:// and https:// addresses are opened", url)));
  }
  return spawn({kOpenerProgram, std::string(url)});
}

tl::expected<void, Error> reveal_item_in_dir(const fs::path& path, const Spawner& spawn) {
  // A relative path could read as an option of the opener, and names no place for certain.
  if (!path.is_absolute()) {
    return tl::make_unexpected(
        Error(fmt::format("cannot reveal {}: the path is not absolute", path.string())));
  }
  std::error_code ec;
  // An error from exists counts as the path not existing.
  if (!fs::exists(path, ec)) {
    return tl::make_unexpected(
        Error(fmt::format("cannot reveal {}: no such file or folder", path.string())));
  }
  fs::path folder = path.lexically_normal();
  // "/a/b/file.txt" opens "/a/b". "/a/b/" keeps its trailing separator and so has no filename, and
  // two parent_path steps give "/a", the same as for "/a/b".
  if (folder.has_filename())
    folder = folder.parent_path();
  else
    folder = folder.parent_path().parent_path();
  return spawn({kOpenerProgram, folder.string()});
}

}  // namespace tovana::app
