#include "base/blake3.hpp"
#include "base/uuid.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::vector<std::uint8_t> input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return v;
}

void BM_Blake3(benchmark::State& state) {
  const auto data = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::base::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One input hashed as range(1) subtrees, each but the last on a thread started for it, the last on
// the calling thread, then combined: the wall time, thread starts included.
void BM_Blake3Split(benchmark::State& state) {
  const auto data = input(static_cast<std::size_t>(state.range(0)));
  const auto parts =
      tovana::base::blake3_split(data.size(), static_cast<std::size_t>(state.range(1)));
  std::vector<tovana::base::Blake3Node> nodes(parts.size());
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      threads.emplace_back([&, i] { nodes[i] = tovana::base::blake3_subtree(data, parts[i]); });
    nodes.back() = tovana::base::blake3_subtree(data, parts.back());
    for (auto& t : threads)
      t.join();
    benchmark::DoNotOptimize(tovana::base::blake3_combine(parts, nodes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Seconds that `argv` takes to run to its end, its output thrown away; negative when it fails.
double run_seconds(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return ok ? took.count() : -1;
}

// Ours beside the reference tool on one thread, over the same bytes, taking turns in each
// iteration so that both see the same load. Each b3sum process hashes the file kRepeats times
// (from the page cache) and the time of a run over an empty file is taken off, so that its
// start-up does not count against it. The reported time is ours; "ratio" is b3sum's time over
// ours (above 1 means faster than b3sum).
void BM_Blake3BesideB3sum(benchmark::State& state) {
  constexpr int kRepeats = 8;
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto data = input(size);
  const auto dir =
      std::filesystem::temp_directory_path() / ("tovana-bench-b3sum-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "input").string();
  const std::string empty = (dir / "empty").string();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  std::ofstream(empty, std::ios::binary).flush();
  std::vector<std::string> many = {"b3sum", "--num-threads", "1", "--no-names"};
  for (int i = 0; i < kRepeats; ++i)
    many.push_back(file);
  const std::vector<std::string> none = {"b3sum", "--num-threads", "1", "--no-names", empty};

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i)
      benchmark::DoNotOptimize(tovana::base::blake3(data));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ours += took.count();
    const double whole = run_seconds(many);
    const double start_up = run_seconds(none);
    if (whole < 0 || start_up < 0) {
      state.SkipWithError("b3sum did not run");
      break;
    }
    theirs += whole - start_up;
  }
  std::filesystem::remove_all(dir);
  const double bytes =
      static_cast<double>(state.iterations()) * kRepeats * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["b3sum_bytes_per_second"] = benchmark::Counter(theirs > 0 ? bytes / theirs : 0);
  state.counters["ratio"] = benchmark::Counter(ours > 0 ? theirs / ours : 0);
}

void openssl_digest(benchmark::State& state, const EVP_MD* md) {
  const auto data = input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslBlake2s256(benchmark::State& state) {
  openssl_digest(state, EVP_blake2s256());
}
void BM_OpenSslSha256(benchmark::State& state) {
  openssl_digest(state, EVP_sha256());
}

void BM_UuidV7(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::base::uuid_v7());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_LibuuidRandom(benchmark::State& state) {
  uuid_t id;
  for (auto _ : state) {
    uuid_generate_random(id);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k16MiB = 16 << 20;

// About the size of the benchmark project's slot file.
constexpr std::int64_t kSlot = 3'700'000;

BENCHMARK(BM_Blake3)->Arg(k64KiB)->Arg(kSlot)->Arg(k16MiB);
BENCHMARK(BM_Blake3Split)->ArgsProduct({{kSlot}, {1, 2, 4, 8}})->UseRealTime();
BENCHMARK(BM_Blake3BesideB3sum)->Arg(k16MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslBlake2s256)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_OpenSslSha256)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_UuidV7)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LibuuidRandom)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
