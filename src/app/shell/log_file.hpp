#pragma once
// The application's log file: the events the timing layer forwards (timing_layer.hpp), one line
// each dated in UTC, appended to `tovana.log` in the per-user logs folder (trace_file.hpp).
//
//   2026-12-16 06:30:40.123 [INFO] [tovana_app::app] font set not refreshed; the one kept is used
//
// Past 2,000,000 bytes the file is moved to a dated name (`tovana_2026-12-16_06-30-40.log`, with
// "_1", "_2", … past the highest of that second when there is one) and a new file is started; of
// the dated files only the newest four remain, so five files in all. The inference library's own
// target is written from warn up only, whatever the tracing filter lets through.

#include "app/shell/timing_layer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr std::uintmax_t kLogFileMaxBytes = 2'000'000;
inline constexpr std::size_t kLogFilesKept = 4;  // dated files, besides the current one
inline constexpr std::string_view kLogFileStem = "tovana";
inline constexpr std::string_view kLogFileExtension = ".log";

class LogFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Creates `folder` with its parents and opens the log file for appending. Null when either
  // fails; the application then runs without a log file. `clock` dates the lines and the rotated
  // files (the system clock when none).
  static std::shared_ptr<LogFile> open(const std::filesystem::path& folder, Clock clock = nullptr);

  // Writes one line for `record`, rotating first when the line would take the file past the
  // limit. Safe from any thread; a failed write loses the line and nothing else.
  void write(const LogRecord& record);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path folder, int fd, std::uintmax_t size, Clock clock);
  void rotate(std::chrono::system_clock::time_point now);
  void remove_old_files();

  std::filesystem::path folder_;
  std::filesystem::path path_;
  Clock clock_;
  std::mutex mutex_;
  int fd_;               // -1 while the file cannot be opened; each write tries again
  std::uintmax_t size_;  // bytes in the current file
};

// The log file in logs_folder(), or null when there is none or it cannot be opened.
std::shared_ptr<LogFile> open_log_file();

// What the timing layer forwards to: writes each record to `file`. Nothing is written when
// `file` is null.
TimingLayer::Forward log_file_forward(std::shared_ptr<LogFile> file);

// The log facade: tracing is installed at start with log_facade_forward() (tracing.hpp), and the
// shell sets the process's log file when it configures its plugins. Records forwarded while none
// is set are dropped; setting null stops the writing.
void install_log_file(std::shared_ptr<LogFile> file);
TimingLayer::Forward log_facade_forward();

}  // namespace tovana::app
