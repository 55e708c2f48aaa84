// Kills a process that saves revision after revision at random moments and reopens the project
// each time: every reopen must succeed, with a revision at least as new as the last one the process
// reported as saved, and with every blob of that state intact.

#include "runtime/runtime.hpp"
#include "storage/session.hpp"
#include "storage/tests/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;

constexpr int kKills = 240;

struct Child {
  pid_t pid;
  int output;  // read end of its standard output
};

Child start_child(const fs::path& folder) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string program = TOVANA_STORAGE_CRASH_CHILD;
  std::string folder_arg = folder.string();
  char* argv[] = {program.data(), folder_arg.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Everything the child wrote: the pipe holds it even after the child is gone.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The last revision of the "saved <n>" lines, if any.
std::optional<std::uint64_t> last_saved(const std::string& output) {
  auto at = output.rfind("saved ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(output.substr(at + 6));
}

TEST(CrashSafety, EveryReopenAfterAKillHasTheLastReportedRevision) {
  testing::TempDir dir;
  fs::path folder = dir / "project";
  {
    std::string first = "revision 0";
    ASSERT_TRUE(
        session::create_project(folder, DocumentId::create(),
                                Bytes(std::vector<std::uint8_t>(first.begin(), first.end()))));
  }
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  options.compute_threads = 1;
  options.max_blocking_threads = 2;
  runtime::Runtime rt(options);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  std::uint64_t last_reported = 0, last_opened = 0;
  int kills_before_any_save = 0, reopened_newer = 0, reported_saves = 0;
  auto started = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kKills; ++kill) {
    Child child = start_child(folder);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    std::string output = drain(child.output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saving process ended by itself, status " << status << ", output:\n"
        << output;
    if (auto saved = last_saved(output)) {
      ASSERT_GE(*saved, last_reported);
      last_reported = *saved;
      for (std::size_t at = 0; (at = output.find("saved ", at)) != std::string::npos; ++at) {
        ++reported_saves;
      }
    } else {
      ++kills_before_any_save;
    }

    auto opened = session::open_project(folder);
    ASSERT_TRUE(opened) << "kill " << kill << ": " << opened.error().message();
    auto state = rt.block_on(opened->load());
    ASSERT_TRUE(state) << "kill " << kill << ": " << state.error().message();
    ASSERT_GE(state->revision.value(), last_reported) << "kill " << kill;
    if (state->revision.value() > last_reported) ++reopened_newer;
    EXPECT_EQ(std::string(state->scene.begin(), state->scene.end()),
              fmt::format("revision {}", state->revision));
    for (const auto& id : state->blobs.ids()) {
      auto bytes = state->blobs.read(id);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_EQ(BlobId::for_bytes(*bytes), id) << "blob " << id.to_string() << " is damaged";
    }
    // What a reopen found stays: the next process writes only the other slot.
    ASSERT_GE(state->revision.value(), last_opened) << "kill " << kill;
    last_opened = state->revision.value();
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash safety: %d kills in %.1f s, %d saves reported, last reported revision %llu; %d kills "
      "before any save, %d reopens found a save that finished unreported\n",
      kKills, seconds, reported_saves, static_cast<unsigned long long>(last_reported),
      kills_before_any_save, reopened_newer);
  EXPECT_GT(reported_saves, 0);
}

}  // namespace
}  // namespace tovana::storage
