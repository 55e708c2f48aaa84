/*
 * Tests for the rotating log file, run in a temporary folder with a clock read from the fixture's
 * now_ field, so a test sets the time written into lines and rotated names by changing now_
 * between writes. fill pushes fixed-size lines until a byte budget is reached, which drives the
 * size-based rotation. The tests check line format and the filter on the inference target,
 * rotation naming and pruning, appending to a file already there, forwarding through TimingLayer
 * and the facade, and escaping of field values in both the log and trace files.
 */
#include "app/shell/log_file.hpp"

#include "app/shell/log_filter.hpp"
#include "app/shell/trace_file.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using runtime::trace::Level;
using Time = std::chrono::system_clock::time_point;

// 2026-12-16 06:30:40.123 UTC
const Time kStart = Time(std::chrono::milliseconds(1797402640123));

std::string read_text(const fs::path& path) {
  // Binary mode keeps newline translation out, so the bytes compared are exactly those written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so names are sorted before comparing; the sort is by
  // bytes, which is why "_10" sorts before "_7" later.
  std::sort(names.begin(), names.end());
  return names;
}

class LogFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<LogFile> open() {
    // The lambda captures this, so the clock reads now_ at each write rather than once at open.
    return LogFile::open(dir_.path(), [this] { return now_; });
  }
  // Writes about `bytes` of 1000-byte lines.
  static void fill(LogFile& file, std::size_t bytes) {
    // The prefix takes 40 bytes ("<timestamp> [INFO] [tovana] ") plus the newline, so each line is
    // 991 bytes, under the 1000 the loop counts.
    std::string message(1000 - 50, 'x');
    // Stepping by 1000 writes bytes/1000 lines rounded up: 1'990'000 gives 1990 lines.
    for (std::size_t written = 0; written < bytes; written += 1000) {
      file.write(LogRecord{Level::kInfo, "tovana", message});
    }
  }

  storage::testing::TempDir dir_;
  Time now_ = kStart;
};

// Of five writes only three lines appear: the info and debug records from the inference target and
// its "::session" child are dropped, its warning is kept, and a target that only shares its prefix
// is not filtered.
TEST_F(LogFileTest, LinesAreDatedAndTheInferenceLibraryOnlyFromWarnUp) {
  auto file = open();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), dir_ / "tovana.log");
  file->write(LogRecord{Level::kInfo, "tovana_app::app", "font set refreshed"});
  file->write(LogRecord{Level::kInfo, kInferenceTarget, "session created"});
  file->write(LogRecord{Level::kDebug, "onnxruntime::session", "graph optimised"});
  file->write(LogRecord{Level::kWarn, kInferenceTarget, "slow provider"});
  file->write(LogRecord{Level::kInfo, "onnxruntimes", "another library"});
  EXPECT_EQ(read_text(file->path()),
            "2026-12-16 06:30:40.123 [INFO] [tovana_app::app] font set refreshed\n"
            "2026-12-16 06:30:40.123 [WARN] [onnxruntime] slow provider\n"
            "2026-12-16 06:30:40.123 [INFO] [onnxruntimes] another library\n");
}

TEST_F(LogFileTest, RotatesPastTwoMillionBytesAndKeepsFiveFiles) {
  {
    // These share the "tovana" stem but are not in the dated pattern, so pruning must leave them
    // alone.
    std::ofstream(dir_ / "tovana-trace.log") << "trace";
    std::ofstream(dir_ / "tovana_notes.log") << "not a dated file";
  }
  auto file = open();
  ASSERT_TRUE(file);
  // Six rotations a minute apart: the two oldest dated files go.
  for (int i = 0; i < 7; ++i) {
    // Each fill stays just under the limit, so every later fill crosses it once; moving the clock
    // a minute gives each rotation its own name, and only the four newest dated files remain.
    fill(*file, 1'990'000);
    now_ += std::chrono::minutes(1);
  }
  EXPECT_EQ(
      names_in(dir_.path()),
      (std::vector<std::string>{"tovana-trace.log", "tovana.log", "tovana_2026-12-16_06-33-40.log",
                                "tovana_2026-12-16_06-34-40.log", "tovana_2026-12-16_06-35-40.log",
                                "tovana_2026-12-16_06-36-40.log", "tovana_notes.log"}));
  // Every file is whole lines, none past the limit.
  for (const auto& name : names_in(dir_.path())) {
    if (name == "tovana-trace.log" || name == "tovana_notes.log") continue;
    std::string text = read_text(dir_ / name);
    // Rotation happens between lines, so no file passes the limit and each starts on a dated line
    // and ends on a newline.
    EXPECT_LE(text.size(), kLogFileMaxBytes) << name;
    EXPECT_EQ(text.compare(0, 5, "2026-"), 0) << name;
    EXPECT_EQ(text.back(), '\n') << name;
  }
  EXPECT_EQ(read_text(dir_ / "tovana_notes.log"), "not a dated file");
}

TEST_F(LogFileTest, RotationsWithinOneSecondGetNumberedNamesAndTheNewestAreKept) {
  auto file = open();
  ASSERT_TRUE(file);
  // now_ never moves, so every rotation shares one timestamp and later ones get a counter suffix.
  for (int i = 0; i < 12; ++i)
    fill(*file, 1'990'000);
  // Eleven rotations: the plain name, then _1 to _10; of these _7 to _10 are the newest.
  EXPECT_EQ(
      names_in(dir_.path()),
      (std::vector<std::string>{
          "tovana.log", "tovana_2026-12-16_06-30-40_10.log", "tovana_2026-12-16_06-30-40_7.log",
          "tovana_2026-12-16_06-30-40_8.log", "tovana_2026-12-16_06-30-40_9.log"}));
}

TEST_F(LogFileTest, AnExistingFileIsAppendedToAndCountsTowardsTheLimit) {
  { std::ofstream(dir_ / "tovana.log") << std::string(kLogFileMaxBytes - 10, 'o'); }
  auto file = open();
  ASSERT_TRUE(file);
  // This line is longer than 10 bytes, so the old contents move intact to a dated name and the
  // line starts a fresh file.
  file->write(LogRecord{Level::kError, "tovana", "after the restart"});
  EXPECT_EQ(fs::file_size(dir_ / "tovana_2026-12-16_06-30-40.log"), kLogFileMaxBytes - 10);
  EXPECT_EQ(read_text(dir_ / "tovana.log"),
            "2026-12-16 06:30:40.123 [ERROR] [tovana] after the restart\n");
}

TEST_F(LogFileTest, TheTimingLayerForwardsEventsToTheFile) {
  auto file = open();
  ASSERT_TRUE(file);
  TimingLayer layer(log_file_forward(file));
  std::vector<runtime::trace::Field> fields{{"error", "service unreachable"}};
  runtime::trace::EventRecord event;
  event.level = Level::kWarn;
  event.target = "tovana_app::app";
  event.message = "font set not refreshed; the one kept is used";
  event.fields = fields;
  event.time = kStart;
  // Standard error is captured only to keep test output quiet.
  testing::internal::CaptureStderr();
  layer.on_event(event);
  testing::internal::GetCapturedStderr();
  std::string text = read_text(file->path());
  EXPECT_NE(text.find("[WARN] [tovana_app::app] font set not refreshed; the one kept is used"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("service unreachable"), std::string::npos) << text;
  // A null file gives a null forward rather than one that writes nowhere.
  EXPECT_EQ(log_file_forward(nullptr), nullptr);
}

TEST_F(LogFileTest, AValueCannotStartALineOfItsOwnInTheLogOrTheTraceFile) {
  auto log = open();
  auto trace = open_trace_file(dir_.path());
  ASSERT_TRUE(log && trace);
  TimingLayer layer(log_file_forward(log));
  auto trace_sink = trace_file_sink(trace);
  // Each pair is a raw value and the form expected in both files: control characters, including
  // the two-byte U+0085, are escaped, a backslash is doubled, and other valid UTF-8 passes
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\n2026-12-16 06:30:40.123 [ERROR] [tovana] forged",
       "a\\n2026-12-16 06:30:40.123 [ERROR] [tovana] forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"next line\xc2\x85x", "next line\\u0085x"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  testing::internal::CaptureStderr();
  for (const auto& [value, escaped] : cases) {
    std::vector<runtime::trace::Field> fields{{"label", value}};
    runtime::trace::EventRecord event;
    event.level = Level::kInfo;
    event.target = "ui";
    event.message = "timing";
    event.fields = fields;
    event.time = kStart;
    layer.on_event(event);
    trace_sink->on_event(event);
  }
  testing::internal::GetCapturedStderr();
  for (const auto& path : {log->path(), dir_.path() / kTraceFileName}) {
    std::string text = read_text(path);
    // One newline per event shows that no value split its line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::size(cases)) << text;
    for (const auto& [value, escaped] : cases)
      EXPECT_NE(text.find("label=" + escaped + "\n"), std::string::npos) << escaped << "\n" << text;
  }
}

TEST_F(LogFileTest, TheFacadeWritesToTheFileInstalledLast) {
  // The forward is taken before any file is installed, so it must look up the installed file on
  // each call; only the record sent while one was installed is written.
  auto forward = log_facade_forward();
  forward(LogRecord{Level::kInfo, "tovana", "before the shell"});
  auto file = open();
  ASSERT_TRUE(file);
  install_log_file(file);
  forward(LogRecord{Level::kInfo, "tovana", "while running"});
  install_log_file(nullptr);
  forward(LogRecord{Level::kInfo, "tovana", "after the shell"});
  EXPECT_EQ(read_text(file->path()), "2026-12-16 06:30:40.123 [INFO] [tovana] while running\n");
}

TEST_F(LogFileTest, AFolderThatCannotBeMadeGivesNoFile) {
  { std::ofstream(dir_ / "plain") << "a file"; }
  // "logs" cannot be created under a regular file, so open returns null instead of a file.
  EXPECT_EQ(LogFile::open(dir_ / "plain" / "logs"), nullptr);
}

}  // namespace
}  // namespace tovana::app
