/*
 * Covers the shell's start-up pieces: spotting a web-view helper process from its arguments, the
 * log filter built from an optional environment string, the rotating trace file and the folder it
 * lives in, and the process-wide tracing that feeds the trace file and a timing tree. The
 * trace-file tests work in scratch folders from fresh_folder and remove them afterwards. Only the
 * last test installs global tracing, and it resets the sinks before it reads the file back.
 */
#include "app/shell/log_filter.hpp"
#include "app/shell/trace_file.hpp"
#include "app/shell/tracing.hpp"
#include "app/shell/web_view_helper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using runtime::trace::Level;

// The process id in the name keeps test processes running side by side apart, and removing the
// folder first clears what an earlier run left behind.
fs::path fresh_folder(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("tovana-app-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only an argument that starts with exactly "--type=" marks a helper, even with an empty value;
// "--type" without "=", a single dash, or the flag inside another argument do not count.
TEST(WebViewHelper, OnlyAnArgumentBeginningWithTheTypeFlagCounts) {
  struct Case {
    std::vector<const char*> args;
    bool helper;
  };
  const Case cases[] = {
      {{"tovana"}, false},
      {{"tovana", "--type="}, true},
      {{"tovana", "--type"}, false},
      {{"tovana", "-type=gpu"}, false},
      {{"tovana", "--x--type=gpu"}, false},
      {{"tovana", "--lang=en", "--type=renderer"}, true},
      {{"--type=utility"}, true},  // the program path is looked at too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_view_helper(c.args), c.helper) << c.args.back();
  }
}

// With no environment string, the app's own targets trace from info up, while the inference target
// is held to warn and above.
TEST(LogFilter, DefaultTracesInfoAndTheInferenceLibraryFromWarn) {
  auto filter = LogFilter::from_environment(std::nullopt);
  EXPECT_TRUE(filter.enabled(Level::kInfo, "tovana::app"));
  EXPECT_FALSE(filter.enabled(Level::kDebug, "tovana::app"));
  EXPECT_FALSE(filter.enabled(Level::kInfo, kInferenceTarget));
  EXPECT_TRUE(filter.enabled(Level::kWarn, kInferenceTarget));
}

// Directives are comma separated and trimmed. A target covers itself and the targets below it
// joined by "::", so "tovana::app" reaches "tovana::app::app" but not "tovana::application".
// "what?" and "ui=loud" are dropped, so "ui" falls back to the default debug, and "off" turns
// "scene" off even for errors.
TEST(LogFilter, DirectivesFromTheEnvironmentApplyAndBadPartsAreSkipped) {
  auto filter = LogFilter::from_environment("debug, tovana::app=trace ,what?,ui=loud,scene=off");
  EXPECT_TRUE(filter.enabled(Level::kDebug, "tovana"));
  EXPECT_TRUE(filter.enabled(Level::kTrace, "tovana::app"));
  EXPECT_TRUE(filter.enabled(Level::kTrace, "tovana::app::app"));
  EXPECT_FALSE(filter.enabled(Level::kTrace, "tovana::application"));
  EXPECT_TRUE(filter.enabled(Level::kDebug, "ui"));  // "loud" is no level: skipped
  EXPECT_FALSE(filter.enabled(Level::kError, "scene"));
  // The inference library's limit comes after the environment's directives.
  auto loud = LogFilter::from_environment("onnxruntime=trace");
  EXPECT_FALSE(loud.enabled(Level::kInfo, kInferenceTarget));
}

// The file is padded to the given size and "older" stands in for an earlier rotated file. At
// exactly the limit nothing is renamed, so after "next\n" the file is limit + 5 bytes and the old
// file stays 5. At limit + 1 the file becomes the old one, of limit + 1 bytes, and a new file
// holds only the 5 appended bytes.
TEST(TraceFile, RenamedAtStartOnlyPastFiveMillionBytes) {
  for (std::uintmax_t size : {kTraceFileRotateBytes, kTraceFileRotateBytes + 1}) {
    auto dir = fresh_folder("rotate");
    fs::create_directories(dir / "logs");
    {
      std::ofstream(dir / "logs" / kTraceFileName) << "";
      fs::resize_file(dir / "logs" / kTraceFileName, size);
      std::ofstream(dir / "logs" / kOldTraceFileName) << "older";
    }
    auto file = open_trace_file(dir / "logs");
    ASSERT_TRUE(file);
    file->append("next\n");
    bool rotated = size > kTraceFileRotateBytes;
    EXPECT_EQ(fs::file_size(dir / "logs" / kTraceFileName), rotated ? 5 : size + 5) << size;
    EXPECT_EQ(fs::file_size(dir / "logs" / kOldTraceFileName), rotated ? size : 5) << size;
    fs::remove_all(dir);
  }
}

// Missing folders on the path are created. When the given folder, or a folder on its path, is a
// plain file, no trace file is returned.
TEST(TraceFile, CreatesMissingFoldersAndGivesNothingWhenOneIsAFile) {
  auto dir = fresh_folder("folders");
  EXPECT_TRUE(open_trace_file(dir / "a" / "b"));
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / kTraceFileName));
  std::ofstream(dir / "taken") << "a file";
  EXPECT_FALSE(open_trace_file(dir / "taken"));
  EXPECT_FALSE(open_trace_file(dir / "taken" / "below"));
  fs::remove_all(dir);
}

// An absolute XDG_STATE_HOME is used as given. A relative one is passed over in favour of
// HOME/.local/state, and with neither set there is no folder.
TEST(TraceFile, LogsFolderFollowsTheStateHome) {
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(logs_folder(), fs::path("/state/dev.tovana.desktop"));
  ::setenv("XDG_STATE_HOME", "relative", 1);
  ::setenv("HOME", "/home/reader", 1);
  EXPECT_EQ(logs_folder(), fs::path("/home/reader/.local/state/dev.tovana.desktop"));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(logs_folder(), std::nullopt);
}

// The one test that installs the process-wide tracing; the filter decides for every sink.
TEST(Tracing, TheTraceFileGetsWhatPassesTheFilterWithoutColour) {
  auto dir = fresh_folder("tracing");
  auto file = open_trace_file(dir);
  std::vector<std::string> printed;
  auto timing = std::make_shared<TimingLayer>(
      [&](std::string_view lines) { printed.emplace_back(lines); }, TreeStyle{80, true});
  install_tracing(file, LogFilter::from_environment(std::nullopt), timing);
  {
    // The span's fields prefix every event inside it, as the expected "import{pages=3}:" lines
    // show.
    runtime::trace::Span span(Level::kInfo, "import", {{"pages", 3}});
    runtime::trace::info("page read", {{"page", 1}});
    runtime::trace::debug("not traced");
    runtime::trace::event_in(kInferenceTarget, Level::kInfo, "session created");
    runtime::trace::event_in(kInferenceTarget, Level::kWarn, "slow provider");
  }
  // The sinks are detached before the file is read, so the check sees the trace as it stands once
  // tracing has ended.
  runtime::trace::reset_sinks();
  auto text = read_file(dir / kTraceFileName);
  EXPECT_NE(text.find("INFO tovana: import{pages=3}: page read page=1"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN onnxruntime: import{pages=3}: slow provider"), std::string::npos);
  EXPECT_EQ(text.find("not traced"), std::string::npos);
  EXPECT_EQ(text.find("session created"), std::string::npos);
  // 0x1b starts a terminal colour sequence; the file must hold none.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  ASSERT_EQ(printed.size(), 1u);  // the tree, printed when the span closed
  EXPECT_NE(printed[0].find("slow provider"), std::string::npos);
  // Tracing is already installed globally, so a second install ends the process with this message.
  EXPECT_DEATH(install_tracing(file, LogFilter(), timing),
               "failed to set the global tracing subscriber");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovana::app
