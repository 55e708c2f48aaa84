// Kills a process that saves revision after revision and reopens the project each time: every
// reopen must succeed, with a revision at least as new as the last one the process reported as
// saved and no newer than the last one it began, and with every blob of that state intact. What
// the killed saves left behind does not outlive the reopen.
//
// The kills fall inside the saves themselves: each child first reports a save, then is killed at
// an offset after it begins the next one, drawn across the time a save has been taking. (A child
// needs a while to start; a kill at a random time after its start mostly lands before any save.)
// TOVANA_CRASH_KILLS sets the number of kills (for a long run, 1000 and more).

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultKills = 200;
// How long a child may take to print its next line before the test gives up on it.
constexpr int kLineTimeoutMs = 30000;

int kill_count() {
  const char* text = std::getenv("TOVANA_CRASH_KILLS");
  if (!text || !*text) return kDefaultKills;
  int n = std::atoi(text);
  return n > 0 ? n : kDefaultKills;
}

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

// The child's output, line by line, each line taken as soon as it arrives. The child writes each
// line with one write, so lines arrive whole.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() { ::close(fd_); }

  // The next line; nothing when the child closed its output or printed nothing for too long.
  std::optional<std::string> next() {
    for (;;) {
      if (auto line = take_line()) return line;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kLineTimeoutMs) <= 0) return std::nullopt;
      if (!read_some()) return take_line();
    }
  }

  // Every line still in the pipe, once the child is gone.
  std::vector<std::string> rest() {
    while (read_some()) {
    }
    std::vector<std::string> lines;
    while (auto line = take_line()) lines.push_back(*line);
    return lines;
  }

  const std::string& all() const { return all_; }

 private:
  bool read_some() {
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    buffer_.append(buffer, static_cast<std::size_t>(n));
    all_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> take_line() {
    auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  int fd_;
  std::string buffer_;
  std::string all_;
};

// The temporary files of the project folder and its blob folders, and the blob files that neither
// slot names.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::set<std::string> named;
  for (Slot slot : {Slot::kA, Slot::kB}) {
    auto loaded = format::load(folder, slot);
    if (!loaded || !*loaded) continue;
    for (const auto& id : (**loaded).blobs)
      named.insert(id.to_string());
  }
  std::vector<std::string> found;
  for (const auto& name : testing::temp_files(folder))
    found.push_back(name);
  for (const auto& sub : fs::directory_iterator(folder / "blobs")) {
    for (const auto& file : fs::directory_iterator(sub.path())) {
      const std::string name = file.path().filename().string();
      if (!named.count(name)) found.push_back(sub.path().filename().string() + "/" + name);
    }
  }
  return found;
}

// "saving <n>" or "saved <n>".
struct Line {
  bool saved;
  std::uint64_t revision;
};

std::optional<Line> parse(const std::string& line) {
  for (auto [prefix, saved] : {std::pair{"saving ", false}, std::pair{"saved ", true}}) {
    std::string p(prefix);
    if (line.rfind(p, 0) == 0) return Line{saved, std::stoull(line.substr(p.size()))};
  }
  return std::nullopt;
}

// The recent durations of saves as the test saw them, from "saving" to "saved".
class SaveTimes {
 public:
  void add(Clock::duration d) {
    recent_.push_back(d);
    if (recent_.size() > 64) recent_.pop_front();
  }
  Clock::duration median() const {
    std::vector<Clock::duration> sorted(recent_.begin(), recent_.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }

 private:
  std::deque<Clock::duration> recent_;
};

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

  const int kills = kill_count();
  std::mt19937 random(12345);
  SaveTimes save_times;
  std::uint64_t last_reported = 0, last_opened = 0;
  int inside_a_save = 0, reopened_newer = 0, reported_saves = 0, checked = 0;
  auto started = Clock::now();
  for (int kill = 0; kill < kills; ++kill) {
    Child child = start_child(folder);
    Lines lines(child.output);
    auto fail = [&](const char* what) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
      return ::testing::Message() << "kill " << kill << ": " << what << "; output:\n"
                                << lines.all();
    };

    // Let it report a save, measuring it, then kill it inside the next one.
    std::uint64_t last_begun = 0;
    Clock::time_point begun_at;
    int reported_here = 0;
    for (;;) {
      auto text = lines.next();
      if (!text) FAIL() << fail("the saving process stopped printing");
      auto line = parse(*text);
      if (!line) FAIL() << fail("unexpected line");
      if (!line->saved) {
        last_begun = line->revision;
        begun_at = Clock::now();
        if (reported_here > 0) break;
      } else {
        if (line->revision != last_begun) FAIL() << fail("a save reported out of turn");
        save_times.add(Clock::now() - begun_at);
        last_reported = line->revision;
        ++reported_here;
        ++reported_saves;
      }
    }
    std::uniform_int_distribution<long long> offset_ns(
        0, std::chrono::nanoseconds(save_times.median()).count());
    std::this_thread::sleep_until(begun_at + std::chrono::nanoseconds(offset_ns(random)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saving process ended by itself, status " << status << ", output:\n"
        << lines.all();

    // Lines it printed before the kill reached it: a later save may have been reported too.
    bool in_save = true;
    for (const auto& text : lines.rest()) {
      auto line = parse(text);
      ASSERT_TRUE(line) << "kill " << kill << ": unexpected line " << text;
      in_save = !line->saved;
      if (line->saved) {
        last_reported = line->revision;
        ++reported_saves;
      } else {
        last_begun = line->revision;
      }
    }
    if (in_save) ++inside_a_save;

    auto opened = session::open_project(folder);
    ASSERT_TRUE(opened) << "kill " << kill << ": " << opened.error().message();
    auto state = rt.block_on(opened->load());
    ASSERT_TRUE(state) << "kill " << kill << ": " << state.error().message();
    std::uint64_t revision = state->revision.value();
    ASSERT_GE(revision, last_reported) << "kill " << kill << ": a reported save was lost";
    ASSERT_LE(revision, last_begun) << "kill " << kill;
    ++checked;
    if (revision > last_reported) ++reopened_newer;
    EXPECT_EQ(std::string(state->scene.begin(), state->scene.end()),
              fmt::format("revision {}", revision));
    for (const auto& id : state->blobs.ids()) {
      auto bytes = state->blobs.read(id);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_EQ(BlobId::for_bytes(*bytes), id) << "blob " << id.to_string() << " is damaged";
    }
    EXPECT_EQ(leftovers(folder), std::vector<std::string>()) << "kill " << kill;
    // What a reopen found stays: the next process writes only the other slot.
    ASSERT_GE(revision, last_opened) << "kill " << kill;
    last_opened = revision;
  }
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "crash safety: %d kills in %.1f s (a save took %.1f ms), %d inside a save; %d saves "
      "reported, %d reopens checked against the last reported save, %d found a save that "
      "finished unreported\n",
      kills, seconds, std::chrono::duration<double, std::milli>(save_times.median()).count(),
      inside_a_save, reported_saves, checked, reopened_newer);
  EXPECT_EQ(checked, kills);
  EXPECT_GE(2 * inside_a_save, kills) << "too few kills landed inside a save";
}

}  // namespace
}  // namespace tovana::storage
