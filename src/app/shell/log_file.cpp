/*
 * Writes log records as UTC-dated lines to one file in a folder, renaming that file to a dated
 * name once the next line would push it past the size limit and then pruning the oldest dated
 * files. LogFile::open creates the folder, opens the file for appending and seeds the byte count
 * from fstat. write filters and formats outside the lock, then under the mutex rotates, reopens if
 * needed and appends. Rotation parses every name in the folder to find the highest number already
 * used for the current second. A process-wide slot with its own mutex holds the file the facade
 * forwarder writes to.
 */
#include "app/shell/log_file.hpp"

#include "app/shell/log_filter.hpp"
#include "app/shell/trace_file.hpp"
#include "base/descriptor.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
namespace trace = runtime::trace;
using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DD_HH-MM-SS": sorts as it reads.
constexpr std::size_t kStampLength = 19;

// gmtime_r fills a struct owned by the caller, so threads writing at once do not share the static
// buffer that gmtime returns.
std::tm utc(TimePoint time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Matches the target itself or anything below it at a "::" boundary: "onnxruntime::session"
// matches, "onnxruntimex" does not.
bool is_inference_target(std::string_view target) {
  if (target.substr(0, kInferenceTarget.size()) != kInferenceTarget) return false;
  auto rest = target.substr(kInferenceTarget.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

std::string line_of(const LogRecord& record, TimePoint now) {
  auto since_epoch = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Milliseconds are the remainder after whole seconds: 12.345 s past the epoch gives seconds 12
  // and millis 345, printed as "00:00:12.345".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03} [{}] [{}] {}\n", utc(now), millis.count(),
                     trace::level_name(record.level), escape_controls(record.target),
                     escape_controls(record.message));
}

// Parsed form of a rotated name; sequence stays 0 for the first file of a second, which carries no
// "_N" suffix.
struct DatedFile {
  std::string stamp;
  int sequence = 0;
  fs::path path;
};

// A rotated file's stamp and sequence, or none for any other name.
std::optional<DatedFile> dated_file(const fs::path& path) {
  std::string name = path.filename().string();
  std::string prefix = std::string(kLogFileStem) + "_";
  // With stem "tovana" the shortest rotated name is 7 + 19 + 4 = 30 characters, and a shorter name
  // cannot hold a full stamp.
  if (name.size() < prefix.size() + kStampLength + kLogFileExtension.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - kLogFileExtension.size(), kLogFileExtension.size(),
                   kLogFileExtension) != 0) {
    return std::nullopt;
  }
  std::string_view middle(name);
  middle = middle.substr(prefix.size(), middle.size() - prefix.size() - kLogFileExtension.size());
  DatedFile file{std::string(middle.substr(0, kStampLength)), 0, path};
  // Checks the stamp's shape position by position: '-' at 4, 7, 13 and 16, '_' at 10, and digits
  // everywhere else.
  for (std::size_t i = 0; i < kStampLength; ++i) {
    char c = file.stamp[i];
    bool separator = i == 4 || i == 7 || i == 13 || i == 16;
    bool ok = separator ? c == '-' : (i == 10 ? c == '_' : (c >= '0' && c <= '9'));
    if (!ok) return std::nullopt;
  }
  auto rest = middle.substr(kStampLength);
  if (!rest.empty()) {
    // A suffix must be '_' followed by text that from_chars consumes entirely, so "_" alone or
    // "_1x" is not a rotated name.
    if (rest.size() < 2 || rest[0] != '_') return std::nullopt;
    auto digits = rest.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), file.sequence);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return file;
}

std::vector<DatedFile> dated_files(const fs::path& folder) {
  std::vector<DatedFile> dated;
  std::error_code ec;
  // A listing error ends the loop and returns whatever was gathered so far; a missing folder
  // yields an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto file = dated_file(it->path())) dated.push_back(std::move(*file));
  }
  return dated;
}

int open_append(const fs::path& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of any program this process execs.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

LogFile::LogFile(fs::path folder, int fd, std::uintmax_t size, Clock clock)
    : folder_(std::move(folder)),
      path_(folder_ / (std::string(kLogFileStem) + std::string(kLogFileExtension))),
      clock_(std::move(clock)),
      fd_(fd),
      size_(size) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LogFile> LogFile::open(const fs::path& folder, Clock clock) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Fails when the folder could not be made or the path names something other than a directory.
  if (ec || !fs::is_directory(folder, ec)) return nullptr;
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  auto path = folder / (std::string(kLogFileStem) + std::string(kLogFileExtension));
  int fd = open_append(path);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Starting from the existing size lets a reopened file keep growing toward the limit; if fstat
  // fails the count starts at 0.
  std::uintmax_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<LogFile>(new LogFile(folder, fd, size, std::move(clock)));
}

void LogFile::write(const LogRecord& record) {
  // Dropped before the clock is read or the lock taken; this holds even when the tracing filter
  // lets such a record through.
  if (is_inference_target(record.target) && record.level < trace::Level::kWarn) return;
  TimePoint now = clock_();
  std::string line = line_of(record, now);
  std::lock_guard lock(mutex_);
  // A line longer than the limit still goes whole into a file of its own.
  if (size_ > 0 && size_ + line.size() > kLogFileMaxBytes) rotate(now);
  // After a failed open here or in rotate, each later write tries again; while it keeps failing
  // the line is lost and size_ is unchanged.
  if (fd_ < 0) fd_ = open_append(path_);
  if (fd_ < 0) return;
  // Only the bytes actually written are counted toward the limit.
  size_ += base::write_all(fd_, line).written;
}

// Called with mutex_ held, from write only.
void LogFile::rotate(TimePoint now) {
  // Within one second the names are numbered on from the highest there, never into a gap an
  // older file left, so the order of the names stays the order of the files.
  std::string stamp = fmt::format("{:%Y-%m-%d_%H-%M-%S}", utc(now));
  std::optional<int> highest;
  for (const auto& file : dated_files(folder_)) {
    // If this second already has the unnumbered file (sequence 0) and "_2", highest is 2 and the
    // new name ends "_3"; with no file of this second, the name has no suffix.
    if (file.stamp == stamp) highest = std::max(highest.value_or(0), file.sequence);
  }
  std::string base = std::string(kLogFileStem) + "_" + stamp;
  fs::path target = highest
                        ? folder_ / fmt::format("{}_{}{}", base, *highest + 1, kLogFileExtension)
                        : folder_ / (base + std::string(kLogFileExtension));
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) {
    // The file stays and is appended to; the next attempt waits for another full file.
    size_ = 0;
    return;
  }
  // The new file is opened before the old descriptor is closed; if the open fails, fd_ becomes -1
  // and the next write reopens path_.
  int fd = open_append(path_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  // Pruning runs only after a successful rename.
  remove_old_files();
}

void LogFile::remove_old_files() {
  auto dated = dated_files(folder_);
  if (dated.size() <= kLogFilesKept) return;
  std::sort(dated.begin(), dated.end(), [](const DatedFile& a, const DatedFile& b) {
    // Newest first: the fixed-width stamps compare as text in time order, and within one second
    // the higher sequence comes first. Every entry from index kLogFilesKept on is removed, and
    // removal errors are ignored.
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.sequence > b.sequence;
  });
  std::error_code ec;
  for (std::size_t i = kLogFilesKept; i < dated.size(); ++i)
    fs::remove(dated[i].path, ec);
}

std::shared_ptr<LogFile> open_log_file() {
  auto folder = logs_folder();
  if (!folder) return nullptr;
  return LogFile::open(*folder);
}

TimingLayer::Forward log_file_forward(std::shared_ptr<LogFile> file) {
  if (!file) return nullptr;
  // The lambda owns a shared pointer, so the file stays open as long as the forwarder exists.
  return [file = std::move(file)](const LogRecord& record) { file->write(record); };
}

namespace {

std::mutex facade_mutex;
std::shared_ptr<LogFile> facade_file;

}  // namespace

void install_log_file(std::shared_ptr<LogFile> file) {
  std::lock_guard lock(facade_mutex);
  facade_file = std::move(file);
}

TimingLayer::Forward log_facade_forward() {
  return [](const LogRecord& record) {
    std::shared_ptr<LogFile> file;
    {
      std::lock_guard lock(facade_mutex);
      // The pointer is copied under the lock and written to outside it, so install_log_file
      // swapping the file cannot free it mid-write.
      file = facade_file;
    }
    if (file) file->write(record);
  };
}

}  // namespace tovana::app
