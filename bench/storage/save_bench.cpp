// Save latency of the storage session beside 10,000 existing blobs, with 0, 1, 10 and 100 new
// blobs of 64 KiB, and beside it the bare cost of putting the same bytes on disk: write, fdatasync
// and rename of each new blob and of the slot file, without folder flushes or existence checks.
// The ratio of the two is what the session's safety costs. BM_SessionSave also puts each state's
// bytes on disk the bare way between its saves, outside the timing, and reports the mean of that
// as raw_ms and the ratio of the two as x_raw, so that both come from the same moments of the
// same disk.
//
// Runs in a folder under $TMPDIR (or /tmp); point it at the disk you care about.

#include "runtime/runtime.hpp"
#include "storage/format.hpp"
#include "storage/session.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace tovana;
using namespace tovana::storage;
namespace fs = std::filesystem;

constexpr int kExistingBlobs = 10000;
constexpr std::size_t kExistingBlobSize = 512;
constexpr std::size_t kNewBlobSize = 64 << 10;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(runtime::RuntimeOptions::small());
  return runtime;
}

Bytes numbered(std::uint64_t n, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return Bytes(std::move(bytes));
}

void write_plain(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("write");
    std::abort();
  }
  ::close(fd);
}

// A project whose slot A references kExistingBlobs blobs already on disk.
struct Project {
  fs::path folder;
  std::optional<Session> session;
  std::optional<State> state;
  std::uint64_t counter = 1u << 30;

  Project() {
    std::string pattern = (fs::temp_directory_path() / "tovana-save-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    StoredState stored{DocumentId::create(), Revision(1), {}, numbered(0, 4096)};
    BlobIdSet ids;
    for (int i = 0; i < kExistingBlobs; ++i) {
      Bytes bytes = numbered(static_cast<std::uint64_t>(i), kExistingBlobSize);
      BlobId id = BlobId::for_bytes(bytes);
      ids.insert(id);
      std::string hex = id.to_string();
      write_plain(folder / "blobs" / hex.substr(0, 2) / hex, bytes);
    }
    stored.blobs.assign(ids.begin(), ids.end());
    if (!format::save(folder, Slot::kA, stored)) std::abort();
    session = *rt().block_on(Session::open(folder));
    state = *rt().block_on(session->load());
  }
  ~Project() {
    state.reset();
    session.reset();
    fs::remove_all(folder);
  }

  State next(int new_blobs) {
    BlobIdSet ids = state->blobs.ids();
    NewBlobs blobs;
    for (int i = 0; i < new_blobs; ++i) {
      Bytes bytes = numbered(counter++, kNewBlobSize);
      BlobId id = BlobId::for_bytes(bytes);
      ids.insert(id);
      blobs.emplace_back(id, std::move(bytes));
    }
    return *State::update(*state, state->revision.next(), numbered(counter++, 4096), std::move(ids),
                          std::move(blobs));
  }
};

// Write, fdatasync and rename, as plainly as it gets, into `folder`.
void put_plainly(const fs::path& folder, const std::string& name,
                 std::span<const std::uint8_t> bytes) {
  fs::path temp = folder / (name + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fdatasync(fd) != 0 || ::rename(temp.c_str(), (folder / name).c_str()) != 0) {
    std::perror("raw write");
    std::abort();
  }
  ::close(fd);
}

// The slot file of `next`, header and all.
std::vector<std::uint8_t> slot_file(const State& next) {
  StoredState stored{next.document, next.revision,
                     std::vector<BlobId>(next.blobs.ids().begin(), next.blobs.ids().end()),
                     next.scene};
  return *format::encode(stored);
}

void BM_SessionSave(benchmark::State& bench) {
  Project project;
  fs::path scratch = project.folder / "raw";
  fs::create_directories(scratch);
  std::chrono::steady_clock::duration raw{}, saving{};
  std::optional<State> previous;
  for (auto _ : bench) {
    bench.PauseTiming();
    // The state before is let go here, where freeing its id set is not taken for the save's time.
    previous.reset();
    State next = project.next(static_cast<int>(bench.range(0)));
    const auto slot = slot_file(next);
    auto raw_start = std::chrono::steady_clock::now();
    for (const auto& [id, bytes] : next.blobs.pending())
      put_plainly(scratch, id.to_string(), bytes);
    put_plainly(scratch, "state.tvn", slot);
    raw += std::chrono::steady_clock::now() - raw_start;
    bench.ResumeTiming();
    auto save_start = std::chrono::steady_clock::now();
    auto saved = rt().block_on(project.session->save(std::move(next)));
    saving += std::chrono::steady_clock::now() - save_start;
    if (!saved) {
      bench.SkipWithError(saved.error().message().c_str());
      break;
    }
    previous = std::exchange(project.state, std::move(*saved));
  }
  bench.counters["new_blobs"] = static_cast<double>(bench.range(0));
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
  bench.counters["raw_ms"] = std::chrono::duration<double, std::milli>(raw).count() / n;
  bench.counters["x_raw"] = std::chrono::duration<double>(saving).count() /
                            std::max(std::chrono::duration<double>(raw).count(), 1e-9);
}

// The same files, put on disk as plainly as it gets.
void BM_RawWriteSyncRename(benchmark::State& bench) {
  Project project;
  fs::path scratch = project.folder / "raw";
  fs::create_directories(scratch);
  for (auto _ : bench) {
    bench.PauseTiming();
    State next = project.next(static_cast<int>(bench.range(0)));
    const auto slot = slot_file(next);
    bench.ResumeTiming();
    for (const auto& [id, bytes] : next.blobs.pending())
      put_plainly(scratch, id.to_string(), bytes);
    put_plainly(scratch, "state.tvn", slot);
  }
  bench.counters["new_blobs"] = static_cast<double>(bench.range(0));
}

// Both beside 10,000 existing blobs, with 0, 1, 10 and 100 new ones.
void new_blob_counts(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SessionSave)->Apply(new_blob_counts);
BENCHMARK(BM_RawWriteSyncRename)->Apply(new_blob_counts);

}  // namespace

BENCHMARK_MAIN();
