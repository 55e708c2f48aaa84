/*
 * Covers saved window geometry keyed by window label. Tests cover the round trip through
 * write_window_states and read_window_states, and refusal of damaged, oversized or non-plain
 * files. They also cover how record_window folds observations into the last normal frame, and how
 * window_state_path picks a folder from XDG_CONFIG_HOME or HOME.
 */
#include "app/host/window_state.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

// Truncates and writes the text as is. The parent folder must already exist.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Builds an observation of one frame. The flag fields keep their defaults, and tests set them
// where needed.
WindowObservation seen(std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y) {
  WindowObservation o;
  o.width = w;
  o.height = h;
  o.x = x;
  o.y = y;
  return o;
}

TEST(WindowState, SavedStatesReadBackPerLabel) {
  storage::testing::TempDir dir;
  auto path = dir / "config" / kWindowStateFileName;
  // A missing file reads as an empty map, not an error.
  EXPECT_EQ(read_window_states(path), WindowStates{});  // no file yet
  // Field order is width, height, x, y, maximized, fullscreen. A negative x such as -1600 is kept.
  WindowStates states{{"main", WindowState{1280, 800, -1600, 40, true, false}},
                      {"about", WindowState{0, 0, 0, 0, false, true}}};
  ASSERT_TRUE(write_window_states(path, states));
  EXPECT_EQ(read_window_states(path), states);
  // Omitted trailing flags take WindowState's defaults.
  states["main"] = WindowState{900, 600, 10, 20};
  ASSERT_TRUE(write_window_states(path, states));
  EXPECT_EQ(read_window_states(path), states);
  EXPECT_EQ(storage::testing::read_file(path).front(), '{');
  // No temporary file remains once the write is done.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(WindowState, ADamagedFileIsRefused) {
  storage::testing::TempDir dir;
  auto path = dir / kWindowStateFileName;
  const char* valid =
      R"("width":1280,"height":800,"x":0,"y":0,"maximized":false,"fullscreen":false)";
  // Covered: empty or truncated text, non-object shapes, a missing key, wrong types, fractional,
  // negative or zero width, values too large or too far out, a non-boolean flag, and a null entry.
  const std::string cases[] = {
      "",
      "{\"main\":",
      "[]",
      "{\"main\":[1280,800]}",
      R"({"main":{"width":1280,"height":800,"x":0,"y":0,"maximized":false}})",
      R"({"main":{"width":"1280","height":800,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":1280.5,"height":800,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":-5,"height":800,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":0,"height":800,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":1280,"height":800,"x":18446744073709551615,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":1280,"height":800,"x":0,"y":-2000000,"maximized":false,"fullscreen":false}})",
      R"({"main":{"width":1280,"height":800,"x":0,"y":0,"maximized":0,"fullscreen":false}})",
      std::string("{\"main\":{") + valid + "},\"about\":null}",
  };
  for (const auto& text : cases) {
    write_text(path, text);
    auto read = read_window_states(path);
    ASSERT_FALSE(read) << text;
    // Every kind of damage gives the same message.
    EXPECT_EQ(read.error().display(), "window state file is damaged") << text;
  }
  // Only a plain file is read: a pipe in its place must not hang the start.
  fs::remove(path);
  // A FIFO in the file's place: the read must return a failure instead of blocking.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(read_window_states(path));
  fs::remove(path);
  // Keys it does not know are passed over.
  write_text(path, std::string("{\"main\":{") + valid + ",\"visible\":true}}");
  EXPECT_EQ(read_window_states(path), (WindowStates{{"main", (WindowState{1280, 800, 0, 0})}}));
}

TEST(WindowState, TheReadIsCapped) {
  storage::testing::TempDir dir;
  auto path = dir / kWindowStateFileName;
  std::string entry =
      R"({"main":{"width":1280,"height":800,"x":0,"y":0,"maximized":false,"fullscreen":false}})";
  // Spaces pad the valid JSON to exactly kWindowStateMaxBytes, so only the size decides; one more
  // byte is refused.
  write_text(path, entry + std::string(kWindowStateMaxBytes - entry.size(), ' '));
  EXPECT_TRUE(read_window_states(path));
  write_text(path, entry + std::string(kWindowStateMaxBytes - entry.size() + 1, ' '));
  auto read = read_window_states(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "window state file is too large");
}

TEST(WindowState, AMinimizedOrMaximizedWindowKeepsItsNormalFrame) {
  WindowStates states;
  auto minimized = seen(0, 0, 0, 0);
  minimized.minimized = true;
  // A minimized first sighting records nothing.
  record_window(states, "main", minimized);
  EXPECT_TRUE(states.empty());  // says nothing of a window never seen

  auto maximized = seen(2560, 1400, 0, 0);
  maximized.maximized = true;
  record_window(states, "main", maximized);
  // Maximized with no earlier normal frame stores a zero frame with the flag set.
  EXPECT_EQ(states.at("main"), (WindowState{0, 0, 0, 0, true}));

  record_window(states, "main", seen(1280, 800, 100, 50));
  EXPECT_EQ(states.at("main"), (WindowState{1280, 800, 100, 50}));
  record_window(states, "main", maximized);
  // Maximizing keeps the last normal frame, 1280x800 at 100,50, and only sets the flag.
  EXPECT_EQ(states.at("main"), (WindowState{1280, 800, 100, 50, true}));
  minimized.maximized = true;
  record_window(states, "main", minimized);
  // A minimized observation that is also maximized keeps the stored frame.
  EXPECT_EQ(states.at("main"), (WindowState{1280, 800, 100, 50, true}));

  auto fullscreen = seen(2560, 1440, 0, 0);
  fullscreen.fullscreen = true;
  record_window(states, "main", fullscreen);
  // Fullscreen stores its own frame.
  EXPECT_EQ(states.at("main"), (WindowState{2560, 1440, 0, 0, false, true}));
  record_window(states, "main", seen(-1, 800, 0, 0));  // not a frame: the last one stays
  // A negative width is not a frame: the frame stays 2560x1440, and the flags return to their
  // defaults.
  EXPECT_EQ(states.at("main"), (WindowState{2560, 1440, 0, 0}));
  EXPECT_EQ(states.size(), 1u);
}

TEST(WindowState, TheFileIsInTheConfigFolder) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/config", 1);
  // An absolute XDG_CONFIG_HOME is used directly.
  EXPECT_EQ(window_state_path(), fs::path("/config/dev.tovana.desktop/.window-state.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/reader", 1);
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  EXPECT_EQ(window_state_path(),
            fs::path("/home/reader/.config/dev.tovana.desktop/.window-state.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no path.
  EXPECT_EQ(window_state_path(), std::nullopt);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tovana::app
