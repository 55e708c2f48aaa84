/*
 * Keeps one instance per user with a file lock plus a Unix socket beside it. claim tries a
 * non-blocking flock: the holder binds the socket and hands lock, socket and a wake pipe to a
 * Listener whose thread accepts connections until it is destroyed; a loser calls ask_to_focus,
 * which retries the connect while the holder is still starting, sends the focus message and waits
 * for the reply. Both sides check the peer's uid before acting on a message.
 * single_instance_or_exit chains folder choice, claim and exit.
 */
#include "app/shell/single_instance.hpp"

#include "app/interface/identity.hpp"
#include "base/descriptor.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

// A later launch waits this long for the first one to start listening, and then to answer.
constexpr int kConnectAttempts = 50;
// 50 attempts with this pause between them give 49 pauses, about 2 s, for the first instance to
// start listening; the reply then has up to 5 s more.
constexpr auto kConnectPause = std::chrono::milliseconds(40);
constexpr int kReplyTimeoutMs = 5000;
// The first instance gives a connection this long to say what it wants.
constexpr int kRequestTimeoutMs = 1000;
// A message longer than 64 bytes is never matched, since reading stops at 64 and the comparison
// then fails.
constexpr std::size_t kMaxMessage = 64;

using base::system_message;

Error failure(std::string what, int error) {
  return Error(system_message(error)).context(std::move(what));
}

// Owns one descriptor and closes it on destruction; after move construction the source holds -1
// and closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool same_user(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the peer's credentials; if they cannot be read the peer counts as another
  // user.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Reads until `expected`'s length is reached, a newline arrives or the time is up; true when
// exactly `expected` came.
bool read_message(int socket, std::string_view expected, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Stops at 64 bytes or when a received chunk ends in a newline: "focus\n" in one chunk ends the
  // loop at once, while "ok\nxx" keeps reading and later fails.
  while (got.size() < kMaxMessage && (got.empty() || got.back() != '\n')) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket, POLLIN, 0};
    // The wait is what remains of the deadline, recomputed on each pass, including after an
    // interrupted poll.
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[kMaxMessage];
    // Asking for at most the room left keeps got within 64 bytes; a zero return means the peer
    // closed early.
    ssize_t n = ::recv(socket, buffer, kMaxMessage - got.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got == expected;
}

bool send_all(int socket, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

tl::expected<sockaddr_un, Error> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for the terminating NUL that memcpy copies below.
  if (text.size() >= sizeof address.sun_path) {
    return tl::make_unexpected(Error(fmt::format("socket path is too long: {}", text)));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The later launch's side: connect, check the peer, ask, wait for the answer.
tl::expected<void, Error> ask_to_focus(const fs::path& path) {
  auto address = TRY(socket_address(path));
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return tl::make_unexpected(failure("failed to create a socket", errno));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // The first instance holds the lock but may not be listening yet.
      last_error = errno;
      // ENOENT (no socket file yet), ECONNREFUSED (file present, nobody listening) and EAGAIN are
      // retried on a fresh socket; any other error stops the loop.
      if (last_error == ENOENT || last_error == ECONNREFUSED || last_error == EAGAIN) continue;
      break;
    }
    if (!same_user(socket.get())) {
      return tl::make_unexpected(Error("the running instance belongs to another user"));
    }
    if (!send_all(socket.get(), kFocusMessage) ||
        !read_message(socket.get(), kFocusReply, kReplyTimeoutMs)) {
      return tl::make_unexpected(Error("the running instance did not answer"));
    }
    return {};
  }
  // Reached after all 50 attempts or a non-retried error, with that error's message.
  return tl::make_unexpected(failure("failed to reach the running instance", last_error));
}

}  // namespace

// Owns the lock descriptor, so the lock is held for as long as the listener lives, and serves
// focus requests on its own thread.
class SingleInstance::Listener {
 public:
  Listener(Fd lock, Fd socket, Fd wake_read, Fd wake_write, fs::path path, Focus on_focus)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        path_(std::move(path)),
        on_focus_(std::move(on_focus)),
        thread_([this] { serve(); }) {}

  ~Listener() {
    // One byte on the pipe wakes serve from its poll so the join below can finish.
    char byte = 0;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Removed while the lock is still held, so no newer instance's socket goes with it.
    std::error_code ec;
    fs::remove(path_, ec);
  }

  const fs::path& path() const { return path_; }

 private:
  // Connections are handled one at a time: another user's peer or a wrong message is closed
  // without a reply, and the reply goes out only after on_focus returns, so the later launch waits
  // on the callback for up to 5 s.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // A byte or a hangup on the wake pipe ends the loop, even with a connection pending.
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      Fd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      if (!same_user(connection.get())) continue;
      if (!read_message(connection.get(), kFocusMessage, kRequestTimeoutMs)) continue;
      if (on_focus_) on_focus_();
      send_all(connection.get(), kFocusReply);
    }
  }

  Fd lock_;
  Fd socket_;
  Fd wake_read_;
  Fd wake_write_;
  fs::path path_;
  Focus on_focus_;
  std::thread thread_;  // last: it starts once everything above is in place
};

tl::expected<void, Error> check_private_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a link; st_mode & 077 being zero means no group or other permission
  // bits, so 0700 passes and 0755 fails.
  bool ok = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0;
  if (!ok) {
    return tl::make_unexpected(
        Error(fmt::format("{} is not a private folder of this user", folder.string())));
  }
  return {};
}

tl::expected<fs::path, Error> single_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when absolute and private; an empty, relative or shared value
  // falls through to /tmp.
  if (runtime && runtime[0] == '/' && check_private_folder(runtime)) return fs::path(runtime);
  fs::path fallback = fmt::format("/tmp/{}-{}", kAppIdentifier, ::geteuid());
  // EEXIST is accepted because the folder is checked right after; one that is not private fails
  // there.
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::make_unexpected(
        failure(fmt::format("failed to create {}", fallback.string()), errno));
  }
  TRY(check_private_folder(fallback));
  return fallback;
}

tl::expected<std::optional<SingleInstance>, Error> SingleInstance::claim(const fs::path& folder,
                                                                         Focus on_focus) {
  fs::path lock_path = folder / fmt::format("{}.lock", kAppIdentifier);
  fs::path socket_path = folder / fmt::format("{}.sock", kAppIdentifier);
  // O_NOFOLLOW refuses a link at the lock path, and O_CLOEXEC keeps programs this process executes
  // from inheriting the lock.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return tl::make_unexpected(failure("failed to open the instance lock", errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; flock is released when its holder
  // ends, even abruptly, so a leftover lock file blocks nobody.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return tl::make_unexpected(failure("failed to lock the instance lock", errno));
    }
    TRY(ask_to_focus(socket_path));
    return std::optional<SingleInstance>();
  }

  // Holding the lock makes any socket file left here one of a process that has ended.
  auto address = TRY(socket_address(socket_path));
  ::unlink(socket_path.c_str());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return tl::make_unexpected(failure("failed to create a socket", errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return tl::make_unexpected(failure("failed to bind the instance socket", errno));
  }
  // Up to 8 pending connections queue while serve handles one.
  if (::listen(socket.get(), 8) != 0) {
    int error = errno;
    ::unlink(socket_path.c_str());
    return tl::make_unexpected(failure("failed to listen on the instance socket", error));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int error = errno;
    ::unlink(socket_path.c_str());
    return tl::make_unexpected(failure("failed to create a pipe", error));
  }
  // The Listener constructor starts the serving thread, so requests are answered from here on.
  auto listener =
      std::make_unique<Listener>(std::move(lock), std::move(socket), Fd(wake[0]), Fd(wake[1]),
                                 std::move(socket_path), std::move(on_focus));
  return std::optional<SingleInstance>(SingleInstance(std::move(listener)));
}

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener)
    : listener_(std::move(listener)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

const fs::path& SingleInstance::socket_path() const {
  return listener_->path();
}

tl::expected<SingleInstance, Error> single_instance_or_exit(SingleInstance::Focus on_focus) {
  auto folder = TRY(single_instance_folder());
  auto claimed = TRY(SingleInstance::claim(folder, std::move(on_focus)));
  if (!claimed) std::exit(0);
  return std::move(*claimed);
}

}  // namespace tovana::app
