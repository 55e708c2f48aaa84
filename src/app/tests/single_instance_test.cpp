#include "app/single_instance.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // A first instance counting the launches it was asked to come forward for.
  std::optional<SingleInstance> first() {
    auto claimed = SingleInstance::claim(dir_.path(), [this] { ++focused_; });
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().display());
    EXPECT_TRUE(claimed && *claimed) << "not the first instance";
    return claimed ? std::move(*claimed) : std::nullopt;
  }
  // A later launch; true when it found a first instance that answered.
  bool later() {
    auto claimed =
        SingleInstance::claim(dir_.path(), [] { ADD_FAILURE() << "focus on a later launch"; });
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().display());
    return claimed && !*claimed;
  }

  storage::testing::TempDir dir_;
  std::atomic<int> focused_{0};
};

TEST_F(SingleInstanceTest, ALaterLaunchBringsTheFirstForward) {
  auto instance = first();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->socket_path(), dir_ / "dev.tovana.desktop.sock");
  EXPECT_TRUE(later());
  EXPECT_TRUE(later());
  // The answer comes after the callback, so the count is already there.
  EXPECT_EQ(focused_.load(), 2);
}

TEST_F(SingleInstanceTest, AConnectionThatDoesNotAskForFocusIsIgnored) {
  auto instance = first();
  ASSERT_TRUE(instance);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, instance->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "open /etc/passwd\n", 17, 0), 17);
  char reply[8];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(focused_.load(), 0);
  EXPECT_TRUE(later());
  EXPECT_EQ(focused_.load(), 1);
}

TEST_F(SingleInstanceTest, TheNextRunIsFirstAgainDespiteAStaleSocket) {
  {
    auto instance = first();
    ASSERT_TRUE(instance);
  }
  EXPECT_FALSE(fs::exists(dir_ / "dev.tovana.desktop.sock"));
  // A socket file left by a run that crashed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (dir_ / "dev.tovana.desktop.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto instance = first();
  ASSERT_TRUE(instance);
  EXPECT_TRUE(later());
  EXPECT_EQ(focused_.load(), 1);
}

TEST_F(SingleInstanceTest, ALaterLaunchEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  auto instance = single_instance_or_exit([this] { ++focused_; });
  ASSERT_TRUE(instance) << instance.error().display();
  // The child is a forked copy: its claim finds the lock of this process taken.
  EXPECT_EXIT(
      {
        auto again = single_instance_or_exit(nullptr);
        std::fprintf(stderr, "went on: %s\n", again ? "first" : again.error().display().c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(focused_.load(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, OnlyAPrivateFolderOfTheUserIsUsed) {
  EXPECT_TRUE(check_private_folder(dir_.path()));
  fs::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  auto refused = check_private_folder(dir_ / "open");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            (dir_ / "open").string() + " is not a private folder of this user");
  fs::create_directory_symlink(dir_.path(), dir_ / "link");
  EXPECT_FALSE(check_private_folder(dir_ / "link"));
  EXPECT_FALSE(check_private_folder(dir_ / "missing"));

  // A runtime folder others can enter is passed over for the private fallback.
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "open").c_str(), 1);
  auto folder = single_instance_folder();
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(*folder, fs::path("/tmp/dev.tovana.desktop-" + std::to_string(::geteuid())));
  EXPECT_TRUE(check_private_folder(*folder));
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  EXPECT_EQ(single_instance_folder(), dir_.path());
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tovana::app
