// The project list of the library screen. Fresh: 100 projects of 24 pages, every summary.json
// current, so the list is built from the caches alone; the projects are held open meanwhile, so a
// listing that tried to open one would leave it out and the run would stop with an error. Stale:
// 10 such projects whose summaries are of an older version before every listing, so each is
// opened, summarised and its cache rewritten. Mixed: both libraries' shapes in one, 100 fresh
// and 10 stale.
//
// Timed by the wall clock: the listing awaits the runtime's workers and blocking pool.
// Runs in a folder under $TMPDIR (or /tmp); point it at the disk you care about.

#include "app/library/project_library.hpp"
#include "app/library/shelf.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

constexpr int kPages = 24;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(runtime::RuntimeOptions::small());
  return runtime;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// A library folder of its own with `fresh` projects whose caches are current and `stale` ones.
class Library {
 public:
  Library(int fresh, int stale) {
    std::string pattern = (fs::temp_directory_path() / "tovana-shelf-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto made = ProjectLibrary::make_in(dir_);
    if (!made) fail(made.error().display());
    library_.emplace(*std::move(made));
    for (int i = 0; i < fresh + stale; ++i) {
      const std::string name = (i < fresh ? "Fresh " : "Stale ") + std::to_string(i);
      make_project(name);
      (i < fresh ? fresh_ : stale_).push_back(name);
    }
  }
  ~Library() {
    held_.clear();
    fs::remove_all(dir_);
  }

  const ProjectLibrary& library() const { return *library_; }
  std::size_t size() const { return fresh_.size() + stale_.size(); }

  // Locks the fresh projects' folders, so that none of them can be opened by a listing.
  void hold_fresh() {
    for (const auto& name : fresh_) {
      auto opened = rt().block_on(library().open(name));
      if (!opened) fail(opened.error().display());
      held_.push_back(*std::move(opened));
    }
  }
  // Puts the stale projects' summaries back into an older format.
  void make_stale() {
    for (const auto& name : stale_) {
      const fs::path folder = library().root() / (name + ".tovana");
      shelf::Summary summary = shelf::read(folder);
      summary.version = 2;
      shelf::write(folder, summary);
    }
  }

 private:
  void make_project(const std::string& name) {
    auto project = rt().block_on(library().create(name));
    if (!project) fail(project.error().display());
    scene::Edit edit = project->snapshot().edit();
    for (int p = 0; p < kPages; ++p)
      if (!edit.add_page(scene::Page{std::to_string(p + 1), 1600, 2400}, scene::Position::Last{}))
        fail("cannot add a page");
    auto patch = std::move(edit).finish();
    if (!patch) fail(patch.error().message());
    auto done = rt().block_on(project->commit(*std::move(patch)));
    if (!done) fail(done.error().display());
    library().remember(*std::move(project));
  }

  fs::path dir_;
  std::optional<ProjectLibrary> library_;
  std::vector<std::string> fresh_, stale_;
  std::vector<Project> held_;
};

void list_once(benchmark::State& state, const Library& library) {
  auto listed = rt().block_on(library.library().list(nullptr));
  if (!listed || listed->size() != library.size()) {
    state.SkipWithError("a project is missing from the list");
    return;
  }
  benchmark::DoNotOptimize(listed->data());
}

void BM_ListFresh(benchmark::State& state) {
  Library library(100, 0);
  library.hold_fresh();
  for (auto _ : state)
    list_once(state, library);
  state.counters["projects"] = 100;
}
BENCHMARK(BM_ListFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListStale(benchmark::State& state) {
  Library library(0, 10);
  for (auto _ : state) {
    state.PauseTiming();
    library.make_stale();
    state.ResumeTiming();
    list_once(state, library);
  }
  state.counters["projects"] = 10;
}
BENCHMARK(BM_ListStale)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFreshAndStale(benchmark::State& state) {
  Library library(100, 10);
  library.hold_fresh();
  for (auto _ : state) {
    state.PauseTiming();
    library.make_stale();
    state.ResumeTiming();
    list_once(state, library);
  }
  state.counters["projects"] = 110;
}
BENCHMARK(BM_ListFreshAndStale)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovana::app

BENCHMARK_MAIN();
