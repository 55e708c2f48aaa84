/*
 * Reads, checks and writes the per-window state file and the host-port file, and turns a page's
 * window report into an observation. Parsing goes through coordinate and flag, which turn a
 * missing, mistyped or out-of-range field into none, and through state_of, which also needs a size
 * that is either both zero or both positive. Both files are opened non-blocking and read with a
 * cap, and both are written by write_whole, which swaps in a synced temporary sibling.
 * WindowStateRecorder folds reports in under its mutex and leaves saving to one pool job at a
 * time, which loops until nothing is left unsaved.
 */
#include "app/host/window_state.hpp"

#include "app/interface/identity.hpp"
#include "base/descriptor.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Error damaged() {
  return Error("window state file is damaged");
}

// An integer within ±kWindowCoordinateLimit, or none. Floats are refused. The unsigned test comes
// first because a huge unsigned value read as int64 can land in range: 18446744073709551615 comes
// out as -1.
std::optional<std::int64_t> coordinate(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(kWindowCoordinateLimit)) {
    return std::nullopt;
  }
  auto value = it->get<std::int64_t>();
  if (value < -kWindowCoordinateLimit || value > kWindowCoordinateLimit) return std::nullopt;
  return value;
}

std::optional<bool> flag(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<WindowState> state_of(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto width = coordinate(object, "width");
  auto height = coordinate(object, "height");
  auto x = coordinate(object, "x");
  auto y = coordinate(object, "y");
  auto maximized = flag(object, "maximized");
  auto fullscreen = flag(object, "fullscreen");
  if (!width || !height || !x || !y || !maximized || !fullscreen) return std::nullopt;
  // A negative size, or one side zero without the other (0 × 800), is damaged. 0 × 0 stands for a
  // frame not yet known.
  if (*width < 0 || *height < 0 || (*width == 0) != (*height == 0)) return std::nullopt;
  WindowState state;
  state.width = *width;
  state.height = *height;
  state.x = *x;
  state.y = *y;
  state.maximized = *maximized;
  state.fullscreen = *fullscreen;
  return state;
}

}  // namespace

// Unlike state_of, this does not require a positive size. Zero or negative sizes pass here, and
// record_window refuses them.
std::optional<WindowObservation> read_window_report(std::string_view text) {
  // With exceptions off, bad text parses to a discarded value, which is not an object and so gives
  // none.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("window");
  if (it == json.end() || !it->is_object()) return std::nullopt;
  const Json& frame = *it;
  auto width = coordinate(frame, "width");
  auto height = coordinate(frame, "height");
  auto x = coordinate(frame, "x");
  auto y = coordinate(frame, "y");
  auto maximized = flag(frame, "maximized");
  auto fullscreen = flag(frame, "fullscreen");
  if (!width || !height || !x || !y || !maximized || !fullscreen) return std::nullopt;
  WindowObservation observed;
  observed.width = *width;
  observed.height = *height;
  observed.x = *x;
  observed.y = *y;
  observed.maximized = *maximized;
  observed.fullscreen = *fullscreen;
  return observed;
}

namespace {

using base::system_message;

Error save_failure(std::string cause) {
  return Error(std::move(cause)).context("failed to save the window state");
}

}  // namespace

// A relative XDG_CONFIG_HOME is ignored and the path falls back to HOME. A HOME that is unset or
// relative gives none.
std::optional<fs::path> window_state_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return fs::path(config) / kAppIdentifier / kWindowStateFileName;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".config" / kAppIdentifier / kWindowStateFileName;
}

tl::expected<WindowStates, Error> read_window_states(const fs::path& path) {
  // Not blocking: a pipe put in the file's place must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is a first run, not an error: it gives empty states.
    if (errno == ENOENT) return WindowStates{};
    return tl::make_unexpected(
        Error(system_message(errno)).context("failed to read the window state"));
  }
  struct stat st {};
  // A directory, FIFO or device in the file's place is reported as damaged, not read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::make_unexpected(damaged());
  }
  auto read = base::read_capped(fd, kWindowStateMaxBytes);
  ::close(fd);
  if (!read) return tl::make_unexpected(damaged());
  const std::string& text = *read;
  // Text past the cap is refused as too large rather than parsed.
  if (text.size() > kWindowStateMaxBytes) {
    return tl::make_unexpected(Error("window state file is too large"));
  }
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return tl::make_unexpected(damaged());
  WindowStates states;
  // Every label must hold a complete, valid state. One bad entry rejects the whole file instead of
  // being skipped.
  for (const auto& [label, value] : json.items()) {
    auto state = state_of(value);
    if (!state) return tl::make_unexpected(damaged());
    states.insert_or_assign(label, *state);
  }
  return states;
}

namespace {

// Writes `text` whole through a temporary sibling, creating the folder; the error is the cause.
tl::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::make_unexpected(ec.message());
  // The temporary sits beside the target, so the rename stays on one filesystem and replaces the
  // file in one step. A reader sees the old text or the new, never part of one.
  fs::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::make_unexpected(system_message(errno));
  int error = base::write_all(fd, text).error;
  // The data is synced before the rename, so the name never points at a file whose contents were
  // not yet stored.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // On a failed write or sync, the temporary is removed and the existing file is left untouched.
  if (error != 0) {
    fs::remove(temporary, ec);
    return tl::make_unexpected(system_message(error));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return tl::make_unexpected(ec.message());
  }
  return {};
}

}  // namespace

tl::expected<void, Error> write_window_states(const fs::path& path, const WindowStates& states) {
  // Labels come out in the map's sorted order, and each state's fields in the order written here.
  Json json = Json::object();
  for (const auto& [label, state] : states) {
    json[label] = Json{
        {"width", state.width}, {"height", state.height},       {"x", state.x},
        {"y", state.y},         {"maximized", state.maximized}, {"fullscreen", state.fullscreen}};
  }
  auto written = write_whole(path, json.dump());
  if (!written) return tl::make_unexpected(save_failure(written.error()));
  return {};
}

std::optional<std::uint16_t> read_host_port(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto read = base::read_capped(fd, 16)) text = *std::move(read);
  }
  ::close(fd);
  // A trailing newline or any sign makes the text invalid. At most five digits keeps the sum below
  // 100000, so it cannot overflow. Examples: "8080" gives 8080, "70000" and "0" give none.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

tl::expected<void, Error> write_host_port(const fs::path& path, std::uint16_t port) {
  auto written = write_whole(path, std::to_string(port));
  if (!written) {
    return tl::make_unexpected(
        Error(written.error()).context("failed to save the interface's port"));
  }
  return {};
}

// A window first seen maximized gets an entry of 0 × 0 with the flag set. Once it reports an
// unmaximized 1280 × 800 frame, that frame is stored.
void record_window(WindowStates& states, std::string_view label,
                   const WindowObservation& observed) {
  auto it = states.find(label);
  if (it == states.end()) {
    if (observed.minimized) return;
    it = states.emplace(std::string(label), WindowState{}).first;
  }
  WindowState& state = it->second;
  state.maximized = observed.maximized;
  state.fullscreen = observed.fullscreen;
  // The maximized and fullscreen flags are always updated. A full-screen report that is neither
  // minimized nor maximized still replaces the frame when it is in range.
  if (observed.minimized || observed.maximized) return;
  bool in_range = observed.width > 0 && observed.height > 0 &&
                  observed.width <= kWindowCoordinateLimit &&
                  observed.height <= kWindowCoordinateLimit &&
                  observed.x >= -kWindowCoordinateLimit && observed.x <= kWindowCoordinateLimit &&
                  observed.y >= -kWindowCoordinateLimit && observed.y <= kWindowCoordinateLimit;
  if (!in_range) return;
  state.width = observed.width;
  state.height = observed.height;
  state.x = observed.x;
  state.y = observed.y;
}

WindowStateRecorder::WindowStateRecorder(std::optional<fs::path> path, WindowStates states,
                                         runtime::ThreadPool& pool)
    : path_(std::move(path)), pool_(pool), states_(std::move(states)) {}

// Works on a copy taken before the fold, so a report that changes nothing writes nothing. Without
// a path, states are kept in memory only.
void WindowStateRecorder::record(std::string_view label, const WindowObservation& observed) {
  {
    std::lock_guard lock(mutex_);
    WindowStates before = states_;
    record_window(states_, label, observed);
    if (states_ == before || !path_) return;
    // changed_ is set even while a write runs, so that job loops and saves this change too.
    // writing_ makes sure only one job is posted.
    changed_ = true;
    if (writing_) return;
    writing_ = true;
  }
  // shared_from_this keeps the recorder alive until the job ends. The recorder must therefore be
  // owned by a shared_ptr.
  pool_.post([self = shared_from_this()] { self->write_latest(); });
}

std::optional<WindowState> WindowStateRecorder::state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Takes a snapshot under the lock and writes it outside the lock, so reports are not held up by
// file I/O. writing_ is cleared in the same locked step that finds no change, so a record arriving
// after that posts a new job and no change is lost.
void WindowStateRecorder::write_latest() {
  for (;;) {
    WindowStates states;
    {
      std::lock_guard lock(mutex_);
      if (!changed_) {
        writing_ = false;
        return;
      }
      changed_ = false;
      states = states_;
    }
    auto written = write_window_states(*path_, states);
    // A failure is only logged. The same states are not retried unless another change sets
    // changed_.
    if (!written) {
      runtime::trace::event_in("tovana_app::window_state", runtime::trace::Level::kWarn,
                               "the window state was not saved",
                               {{"error", written.error().display()}});
    }
  }
}

}  // namespace tovana::app
