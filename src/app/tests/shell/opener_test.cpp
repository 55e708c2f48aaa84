/*
 * Tests the functions that hand a web address or a folder to xdg-open through a Spawner, and also
 * the real detached spawner. A Recorder replaces the spawner and keeps every argument vector it is
 * given. Each test can then check what open_url and reveal_item_in_dir returned and exactly which
 * commands would have started. Refused inputs must leave the recorded list unchanged.
 */
#include "app/shell/opener.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Collects the argv of every spawn request instead of starting a process. The returned Spawner
// captures this, so the Recorder must outlive every call it is passed to.
struct Recorder {
  std::vector<Argv> started;
  Spawner spawner() {
    // Always reports success, so any refusal seen below comes from the opener's own checks.
    return [this](const Argv& argv) -> tl::expected<void, Error> {
      started.push_back(argv);
      return {};
    };
  }
};

TEST(Opener, OnlyMailTelephoneAndWebAddressesAreOpened) {
  Recorder recorder;
  // Passed as one argument whatever it holds: no shell reads it.
  const std::string allowed[] = {"mailto:team@tovana.dev", "tel:+441234567", "http://localhost:1/",
                                 "https://tovana.dev/pricing?plan=a&b=c;$(reboot)"};
  for (const auto& url : allowed) {
    ASSERT_TRUE(open_url(url, recorder.spawner())) << url;
    // The address must arrive unchanged as the single argument after the launcher name, shell
    // characters included.
    EXPECT_EQ(recorder.started.back(), (Argv{"xdg-open", url}));
  }
  // Each case breaks the expected prefix rule in a different way: other schemes, http: without the
  // slashes, an upper-case scheme, a leading space, an option-like string, empty text and a bare
  // host.
  const std::string refused[] = {
      "file:///etc/passwd", "javascript:alert(1)", "ftp://tovana.dev", "http:tovana.dev",
      "HTTPS://tovana.dev", " https://tovana.dev", "--help",           "",
      "tovana.dev"};
  for (const auto& url : refused) {
    auto opened = open_url(url, recorder.spawner());
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().display(),
              "refused to open " + url +
                  ": only mailto:, tel:, http:// and https:// addresses are opened");
  }
  // Refusals never reach the spawner, so only the allowed addresses were recorded.
  EXPECT_EQ(recorder.started.size(), std::size(allowed));
}

TEST(Opener, RevealingOpensTheFolderThatHoldsThePath) {
  storage::testing::TempDir dir;
  fs::create_directory(dir / "Night.tovana");
  std::ofstream(dir / "Night.cbz") << "zip";
  Recorder recorder;
  // A folder, a file, and a folder written with a trailing slash all open the same parent
  // directory, as the expected list below shows.
  ASSERT_TRUE(reveal_item_in_dir(dir / "Night.tovana", recorder.spawner()));
  ASSERT_TRUE(reveal_item_in_dir(dir / "Night.cbz", recorder.spawner()));
  ASSERT_TRUE(reveal_item_in_dir(dir.path() / "Night.tovana/", recorder.spawner()));
  EXPECT_EQ(recorder.started, (std::vector<Argv>(3, Argv{"xdg-open", dir.path().string()})));

  // A relative path is refused before the spawner runs, so the option-like name -n is never passed
  // to xdg-open.
  auto relative = reveal_item_in_dir("-n", recorder.spawner());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().display(), "cannot reveal -n: the path is not absolute");
  // A missing absolute path also fails, and the count staying at three shows nothing was spawned
  // for it.
  EXPECT_FALSE(reveal_item_in_dir(dir / "missing.cbz", recorder.spawner()));
  EXPECT_EQ(recorder.started.size(), 3u);
}

TEST(Opener, TheRealSpawnerStartsAProgramFromItsArguments) {
  storage::testing::TempDir dir;
  // The marker name holds shell syntax. The file appearing under that exact name shows the
  // arguments went straight to the program and were not read by a shell.
  auto marker = dir / "ran; rm -rf nothing";
  ASSERT_TRUE(spawn_detached({"touch", marker.string()}));
  // The program runs detached, so the test polls for the file up to 200 times at 10 ms each, about
  // two seconds in all.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    ::usleep(10'000);
  EXPECT_TRUE(fs::exists(marker));
  // A program that cannot be found is reported as a failure that carries the system's error text.
  auto missing = spawn_detached({"tovana-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to start tovana-no-such-program: No such file or directory");
}

}  // namespace
}  // namespace tovana::app
