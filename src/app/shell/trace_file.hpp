#pragma once
// The trace file: every traced event, formatted in full without colour, appended to
// `tovana-trace.log` in the per-user logs folder. At start a file past 5,000,000 bytes becomes
// `tovana-trace.old.log` (replacing an older one), so at most one older generation remains; during
// a run the file grows without limit.

#include "runtime/trace.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr std::uintmax_t kTraceFileRotateBytes = 5'000'000;
inline constexpr const char* kTraceFileName = "tovana-trace.log";
inline constexpr const char* kOldTraceFileName = "tovana-trace.old.log";

// The per-user logs folder of the application: $XDG_STATE_HOME (absolute) or ~/.local/state,
// then the application identifier. None without a home folder.
std::optional<std::filesystem::path> logs_folder();

// An open trace file; each record is appended with one write, so records of different threads
// never mix.
class TraceFile {
 public:
  explicit TraceFile(int fd) : fd_(fd) {}
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile();

  void append(std::string_view record) const;

 private:
  int fd_;
};

// Creates `folder` with its parents, rotates an oversized trace file and opens the file for
// appending. Nothing when any step fails; no error is reported.
std::shared_ptr<TraceFile> open_trace_file(const std::filesystem::path& folder);
// The same in logs_folder().
std::shared_ptr<TraceFile> trace_file();

// `text` with every control character written as an escape, so that no logged value can start a
// line of its own or drive a terminal that shows the file: "\n", "\r" and "\t" as such, the other
// C0 characters and DEL as "\x1b", C1 characters as "\u0085", and a backslash doubled, so that an
// escape cannot be forged either. Other text, invalid UTF-8 included, is kept as it is.
std::string escape_controls(std::string_view text);

// The sink that writes events to a trace file: time stamp, level, target, span context, message
// and fields, one line per event.
std::shared_ptr<runtime::trace::Sink> trace_file_sink(std::shared_ptr<TraceFile> file);

}  // namespace tovana::app
