#include "app/shell/single_instance.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The later launch of the next test: a process of its own, started afresh rather than forked
// from this one, whose threads (the first instance's listener among them) a fork would leave
// behind holding their locks.
constexpr const char* kProbeFolder = "TOVANA_SINGLE_INSTANCE_PROBE";

TEST(SingleInstanceProbe, LaterLaunch) {
  const char* folder = std::getenv(kProbeFolder);
  if (folder == nullptr) GTEST_SKIP() << "started by ALaterLaunchEndsWithStatusZero";
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  auto again = single_instance_or_exit(nullptr);
  std::fprintf(stderr, "went on: %s\n", again ? "first" : again.error().display().c_str());
  std::_Exit(3);
}

TEST_F(SingleInstanceTest, ALaterLaunchEndsWithStatusZero) {
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  auto instance = single_instance_or_exit([this] { ++focused_; });
  ASSERT_TRUE(instance) << instance.error().display();
  ::unsetenv("XDG_RUNTIME_DIR");

  std::string program = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=SingleInstanceProbe.LaterLaunch";
  std::string probe = std::string(kProbeFolder) + "=" + dir_.path().string();
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(probe.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(focused_.load(), 1);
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
