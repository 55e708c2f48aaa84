#pragma once
// One running application per user. The first launch holds a lock file and listens on a Unix
// socket beside it, both named after the application identifier in a folder only the user can
// enter; a later launch finds the lock taken, connects, sends "focus", waits for "ok" and ends
// with status 0, and the first instance's focus callback brings its main window forward.
//
// Both sides check that the peer on the socket runs as the same user. The arguments and working
// folder of the later launch are not sent: the first instance has no use for them.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tovana::app {

inline constexpr std::string_view kFocusMessage = "focus\n";
inline constexpr std::string_view kFocusReply = "ok\n";

// The folder of the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path to a
// private folder of the user, otherwise `/tmp/dev.tovana.desktop-<uid>`, created private when
// missing. Fails when neither is the user's own private folder.
tl::expected<std::filesystem::path, Error> single_instance_folder();

// Succeeds when `folder` is a real folder (not a link) owned by the effective user that no other
// user may enter or read ("{path} is not a private folder of this user").
tl::expected<void, Error> check_private_folder(const std::filesystem::path& folder);

class SingleInstance {
 public:
  // Called on the listening thread for each later launch; it should hand the work to the thread
  // that owns the window.
  using Focus = std::function<void()>;

  // Claims the application in `folder`. The first launch gets the listening instance; a later
  // launch asks the first one to come forward and, once it answered, gets none. Fails when the
  // folder cannot hold the lock or the socket, or the first instance does not answer.
  static tl::expected<std::optional<SingleInstance>, Error> claim(
      const std::filesystem::path& folder, Focus on_focus);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  // Stops listening and removes the socket; the lock goes with the process's hold on it.
  ~SingleInstance();

  const std::filesystem::path& socket_path() const;

 private:
  class Listener;
  explicit SingleInstance(std::unique_ptr<Listener> listener);
  std::unique_ptr<Listener> listener_;
};

// The shell's use at start: in single_instance_folder(), the first launch goes on with the
// listening instance; a later one ends the process with status 0 once the first came forward.
tl::expected<SingleInstance, Error> single_instance_or_exit(SingleInstance::Focus on_focus);

}  // namespace tovana::app
