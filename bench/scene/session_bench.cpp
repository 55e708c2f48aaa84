// The scene session on a project of 300 pages of 60 entities: the latency of a commit that
// changes one component (checkpoint encode, the touched-page check and the durable save of the
// slot file), beside the raw durable write of the same slot bytes in the same run, whose ratio is
// what the session adds to the disk's own cost, and the checkpoint alone, the largest part of that; then
// taking a Snapshot and a typed component read on it.
//
// Runs in a folder under $TMPDIR (or /tmp); point it at the disk you care about.

#include "project_fixture.hpp"
#include "runtime/runtime.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/session.hpp"
#include "storage/durability.hpp"
#include "storage/format.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovana::scene {
namespace {
namespace fs = std::filesystem;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(runtime::RuntimeOptions::small());
  return runtime;
}

using bench::key;
using bench::rec;

// A project folder holding the state above at revision 0, open in a scene session.
struct Project {
  fs::path folder;
  std::vector<EntityId> entities;
  std::optional<Session> session;
  std::uint64_t counter = 0;

  Project() {
    std::string pattern = (fs::temp_directory_path() / "tovana-session-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    const storage::DocumentId document = storage::DocumentId::create();
    bench::Project built = bench::build_project(document);
    entities = std::move(built.entities);
    const State& state = built.state;
    storage::Bytes scene(encode_scene(state));
    {
      auto created = rt().block_on(storage::Session::create(folder / "p", document, scene));
      if (!created) std::abort();
    }
    auto opened = rt().block_on(Session::open(folder / "p"));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      std::abort();
    }
    session.emplace(*std::move(opened));
  }
  ~Project() {
    session.reset();
    fs::remove_all(folder);
  }

  // A patch that moves the outline of one entity, on the current snapshot.
  Patch next_patch() {
    const Snapshot base = session->snapshot();
    const EntityId& entity = entities[counter % entities.size()];
    const float width = 300.0f + static_cast<float>(++counter % 1000);
    const ComponentRecord* before = base.state().component(entity, Geometry::kKey).value();
    const ComponentRecord after = rec(Geometry::rectangle(10, 20, width, 400));
    std::vector<Operation> operations{
        Operation::SetComponent{ComponentOwner::for_entity(entity), key(Geometry::kKey),
                                before->to_stored(), after.to_stored()}};
    State result = apply_operations(base.state(), operations).value();
    return Patch::create(base.shared_state(), std::move(result), {}, std::move(operations), {})
        .value();
  }
};

Project& project() {
  static Project built;
  return built;
}

// The slot file of the current revision, as the session would write it.
std::vector<std::uint8_t> current_slot(const Project& p) {
  const Snapshot snapshot = p.session->snapshot();
  const storage::State& current = snapshot.persisted();
  const storage::StoredState stored(
      current.document, current.revision,
      std::vector<storage::BlobId>(current.blobs.ids().begin(), current.blobs.ids().end()),
      current.scene);
  return storage::format::encode(stored).value();
}

// Each commit beside the durable publish of the slot file it wrote, timed outside the timer in
// the same run: publish_ms, and the ratio x_publish.
void BM_SessionCommit(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  Project& p = project();
  const fs::path yardstick = p.folder / "yardstick" / "state.tvn";
  Clock::duration committing{}, publishing{};
  for (auto _ : bench) {
    bench.PauseTiming();
    Patch patch = p.next_patch();
    bench.ResumeTiming();
    const auto start = Clock::now();
    auto done = rt().block_on(p.session->commit(std::move(patch)));
    committing += Clock::now() - start;
    if (!done) {
      bench.SkipWithError(done.error().message().c_str());
      break;
    }
    bench.PauseTiming();
    const std::vector<std::uint8_t> slot = current_slot(p);
    const auto published = Clock::now();
    if (!storage::durability::publish(yardstick, slot)) {
      bench.SkipWithError("publish failed");
      break;
    }
    publishing += Clock::now() - published;
    bench.ResumeTiming();
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
  bench.counters["publish_ms"] = std::chrono::duration<double, std::milli>(publishing).count() / n;
  bench.counters["x_publish"] = std::chrono::duration<double>(committing).count() /
                                std::max(std::chrono::duration<double>(publishing).count(), 1e-12);
  bench.counters["scene_bytes"] =
      static_cast<double>(p.session->snapshot().persisted().scene.size());
}
BENCHMARK(BM_SessionCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

// The slot file of the current revision, published durably (temporary file, flush, rename, folder
// flush) and nothing else.
void BM_RawDurableWrite(benchmark::State& bench) {
  Project& p = project();
  const std::vector<std::uint8_t> slot = current_slot(p);
  const fs::path target = p.folder / "raw" / "state.tvn";
  for (auto _ : bench) {
    if (!storage::durability::publish(target, slot)) {
      bench.SkipWithError("publish failed");
      break;
    }
  }
  bench.counters["slot_bytes"] = static_cast<double>(slot.size());
}
BENCHMARK(BM_RawDurableWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same slot bytes as plainly as storage's own save benchmark puts them: write, fdatasync and
// rename, without the folder flush.
void BM_RawWriteSyncRename(benchmark::State& bench) {
  Project& p = project();
  const std::vector<std::uint8_t> slot = current_slot(p);
  const fs::path scratch = p.folder / "plain";
  fs::create_directories(scratch);
  const fs::path temp = scratch / "state.tvn.tmp";
  const fs::path target = scratch / "state.tvn";
  for (auto _ : bench) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, slot.data(), slot.size()) != static_cast<ssize_t>(slot.size()) ||
        ::fdatasync(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      bench.SkipWithError("plain write failed");
      break;
    }
    ::close(fd);
  }
}
BENCHMARK(BM_RawWriteSyncRename)->UseRealTime()->Unit(benchmark::kMillisecond);

// The commit's share that is not file work: the checkpoint of the whole scene and the list of
// the blobs it references.
void BM_CommitCheckpoint(benchmark::State& bench) {
  Project& p = project();
  const Snapshot current = p.session->snapshot();
  for (auto _ : bench) {
    auto bytes = encode_checkpoint(current.state());
    auto blobs = current.state().referenced_blobs();
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(blobs);
  }
}
BENCHMARK(BM_CommitCheckpoint)->Unit(benchmark::kMillisecond);

void BM_SnapshotCreate(benchmark::State& bench) {
  Project& p = project();
  const Snapshot current = p.session->snapshot();
  for (auto _ : bench) {
    auto made = Snapshot::create(current.shared_state(), current.persisted());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_SnapshotCreate);

// One entity's outline through the typed read: key, lookups, binary search, the cached value.
void BM_TypedComponentRead(benchmark::State& bench) {
  Project& p = project();
  const Snapshot current = p.session->snapshot();
  std::size_t i = 0;
  for (auto _ : bench) {
    auto geometry = current.component<Geometry>(p.entities[i++ % p.entities.size()]);
    benchmark::DoNotOptimize(geometry);
  }
}
BENCHMARK(BM_TypedComponentRead);

}  // namespace
}  // namespace tovana::scene

BENCHMARK_MAIN();
