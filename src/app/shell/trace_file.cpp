/*
 * Writes trace events to an append-only file. trace_file finds the logs folder, and
 * open_trace_file creates it, rotates an oversized file and opens the descriptor. TraceFileSink
 * holds the TraceFile by shared ownership and appends each event as one line: a UTC time stamp
 * with microseconds, then the formatted event with its control characters escaped. The descriptor
 * is closed when the last owner releases the TraceFile.
 */
#include "app/shell/trace_file.hpp"

#include "app/interface/identity.hpp"
#include "base/descriptor.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
namespace trace = runtime::trace;

class TraceFileSink final : public trace::Sink {
 public:
  explicit TraceFileSink(std::shared_ptr<TraceFile> file) : file_(std::move(file)) {}

  void on_event(const trace::EventRecord& event) override {
    auto since_epoch = event.time.time_since_epoch();
    // The time is split into whole seconds and a microsecond remainder because the calendar format
    // takes whole seconds. A remainder of 456µs prints as ".000456" through the {:06} padding.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    // gmtime_r makes the stamp UTC and fills the local tm, with no shared static result.
    gmtime_r(&t, &tm);
    file_->append(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {}\n", tm, micros.count(),
                              escape_controls(trace::format_event(event))));
  }

 private:
  std::shared_ptr<TraceFile> file_;
};

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The remaining C0 bytes and DEL become two-digit hex escapes. Bytes from 0x80 up, outside
        // C1 pairs, pass through unchanged.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::optional<fs::path> logs_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME is used only when it is set, non-empty and absolute; otherwise the folder is
  // built from HOME.
  if (state && *state && fs::path(state).is_absolute()) return fs::path(state) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "state" / kAppIdentifier;
}

TraceFile::~TraceFile() {
  ::close(fd_);
}

void TraceFile::append(std::string_view record) const {
  // O_APPEND makes each write land whole at the end; a short write is retried for the rest.
  base::write_all(fd_, record);
}

std::shared_ptr<TraceFile> open_trace_file(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A creation error or a path that is not a directory both give nullptr.
  if (ec || !fs::is_directory(folder, ec)) return nullptr;
  auto path = folder / kTraceFileName;
  // A missing file sets ec and skips rotation. The rename replaces any earlier old file.
  auto size = fs::file_size(path, ec);
  if (!ec && size > kTraceFileRotateBytes) {
    // A failed rename leaves the large file in place, and it is appended to.
    fs::rename(path, folder / kOldTraceFileName, ec);
  }
  // The 0666 mode is reduced by the process umask. The descriptor is not inherited by child
  // processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_shared<TraceFile>(fd);
}

std::shared_ptr<TraceFile> trace_file() {
  auto folder = logs_folder();
  if (!folder) return nullptr;
  return open_trace_file(*folder);
}

std::shared_ptr<trace::Sink> trace_file_sink(std::shared_ptr<TraceFile> file) {
  return std::make_shared<TraceFileSink>(std::move(file));
}

}  // namespace tovana::app
