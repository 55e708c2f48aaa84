/*
 * Checks the browser window the host opens on its local address: the argument list built when a
 * display is present, the size, position and state switches taken from a saved frame, the launch
 * page written with owner-only permissions and an escaped address, and the printed address when no
 * display exists.
 */
#include "app/host/browser_window.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovana::app {
namespace {

TEST(BrowserWindow, AWindowOpensWhereADisplayExists) {
  const std::vector<std::string> expected = {"chromium", "--app=http://127.0.0.1:5/?token=t",
                                             "--window-size=1280,800"};
  // A non-empty X or Wayland display is enough; null or empty values count as absent, and with
  // neither there is no command.
  EXPECT_EQ(window_command("http://127.0.0.1:5/?token=t", ":0", nullptr), expected);
  EXPECT_EQ(window_command("http://127.0.0.1:5/?token=t", nullptr, "wayland-0"), expected);
  EXPECT_EQ(window_command("http://127.0.0.1:5/?token=t", "", "wayland-0"), expected);
  EXPECT_EQ(window_command("http://127.0.0.1:5/?token=t", nullptr, nullptr), std::nullopt);
  EXPECT_EQ(window_command("http://127.0.0.1:5/?token=t", "", ""), std::nullopt);
}

TEST(BrowserWindow, TheWindowOpensWithItsSavedFrame) {
  using Args = std::vector<std::string>;
  // Sizes under 900 by 600 are raised side by side; a zero-size frame counts as none known, giving
  // 1280 by 800 and no position, while a real frame at 0,0 keeps its position; maximized and
  // full-screen add their switch last.
  const struct {
    const char* what;
    std::optional<WindowState> saved;
    Args expected;
  } cases[] = {
      {"nothing saved", std::nullopt, {"--window-size=1280,800"}},
      {"a saved frame",
       WindowState{1440, 900, -1600, 40},
       {"--window-size=1440,900", "--window-position=-1600,40"}},
      {"below the minimum",
       WindowState{640, 480, 10, 20},
       {"--window-size=900,600", "--window-position=10,20"}},
      {"one side below the minimum",
       WindowState{1000, 500, 0, 0},
       {"--window-size=1000,600", "--window-position=0,0"}},
      {"maximized over a frame",
       WindowState{1024, 700, 30, 40, true},
       {"--window-size=1024,700", "--window-position=30,40", "--start-maximized"}},
      {"maximized from the start, no frame known",
       WindowState{0, 0, 0, 0, true},
       {"--window-size=1280,800", "--start-maximized"}},
      {"full screen",
       WindowState{2560, 1440, 0, 0, false, true},
       {"--window-size=2560,1440", "--window-position=0,0", "--start-fullscreen"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_frame_arguments(c.saved), c.expected) << c.what;
  }
  // The saved frame's arguments follow the --app argument.
  auto command =
      window_command("http://127.0.0.1:5/?token=t", ":0", nullptr, WindowState{1000, 700, 5, 6, true});
  EXPECT_EQ(command,
            (Args{"chromium", "--app=http://127.0.0.1:5/?token=t", "--window-size=1000,700",
                  "--window-position=5,6", "--start-maximized"}));
}

TEST(BrowserWindow, ANameWithShellCharactersStaysOneArgument) {
  auto command = window_command("http://127.0.0.1:5/?a=1;b=$(x)&c", ":0", nullptr);
  ASSERT_TRUE(command);
  // The address, shell characters included, stays a single element of the argument list, neither
  // split nor quoted.
  EXPECT_EQ((*command)[1], "--app=http://127.0.0.1:5/?a=1;b=$(x)&c");
}

TEST(BrowserWindow, TheLaunchPageIsTheUsersAlone) {
  auto path = write_launch_page("http://127.0.0.1:5/?token=t&x=\"1\"");
  ASSERT_TRUE(path) << path.error().display();
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(stat(path->c_str(), &file), 0);
  auto parent = std::filesystem::path(*path).parent_path();
  ASSERT_EQ(stat(parent.c_str(), &folder), 0);
  // The page is readable only by its owner and sits in a folder only the owner can enter.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  // Inside the refresh tag the address has & and the double quotes escaped as HTML entities.
  EXPECT_NE(text.str().find(R"(content="0;url=http://127.0.0.1:5/?token=t&amp;x=&quot;1&quot;")"),
            std::string::npos)
      << text.str();
  // Removes the folder so the test leaves no page behind.
  std::filesystem::remove_all(parent);
}

TEST(BrowserWindow, WithoutADisplayTheAddressIsPrinted) {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  // Both variables are cleared so open_window finds no display; their values were saved above to
  // be put back.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // open_window reports success after printing the address to the given stream.
  EXPECT_TRUE(open_window("http://127.0.0.1:5/?token=t", (WindowState{1000, 700, 5, 6}), out));
  std::rewind(out);
  char buffer[256] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, n),
            "Open http://127.0.0.1:5/?token=t in a browser to use Tovana.\n");
  // Only variables that held a value are set again.
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
}

}  // namespace
}  // namespace tovana::app
