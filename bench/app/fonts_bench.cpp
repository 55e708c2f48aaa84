// The font commands of the settings screen.
//
// InstalledFontsCold: get_installed_fonts on a Desktop of its own each time, so the computer's
// families are enumerated and each one's first face opened; InstalledFontsCached: the same on one
// Desktop, answered from the list kept by its font system; FcListFamilies: `fc-list : family`,
// the yardstick, which lists the names from fontconfig's cache without opening a face.
// FiftyPreviews: 50 previews of one family with 50 samples, each laid out, rasterized and encoded
// afresh. DownloadPeakMemory: one download_font of a 10 MB face from a stand-in service on
// loopback, with the font system built beforehand; the counter is the peak resident memory beyond
// what the process held before (the high-water mark is reset through /proc/self/clear_refs). The
// stand-in runs in this process, so its copies of the answer count too. Run alone: the numbers
// are the process's own.

#include "app/commands/bodies.hpp"
#include "app/jobs/account_state.hpp"
#include "cloud/client.hpp"
#include "cloud/frame.hpp"
#include "cloud/testing/stand_in.hpp"
#include "cloud/token.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "renderer/fonts/fontset.hpp"
#include "runtime/runtime.hpp"

#include "../peak_memory.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovana::app::fonts {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

using bench::kMiB;
constexpr std::size_t kFaceBytes = 10u << 20;

runtime::Runtime& rt() {
  static runtime::Runtime runtime(runtime::RuntimeOptions::small());
  return runtime;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

cloud::testing::StandIn& service() {
  static cloud::testing::StandIn stand_in;
  return stand_in;
}

std::shared_ptr<TovanaContext> context() {
  static std::shared_ptr<TovanaContext> made = [] {
    cloud::Client::Options o;
    o.version = "1.0.0";
    o.base = service().url();
    o.tokens = std::make_shared<cloud::token::MemoryStore>();
    o.legacy = cloud::token::LegacyPath(fs::temp_directory_path() / "tovana-bench-none" / "token");
    auto client = cloud::Client::create(std::move(o));
    if (!client) fail(client.error().message);
    return std::make_shared<TovanaContext>(std::move(*client), "detector.onnx");
  }();
  return made;
}

// A handle that manages a Desktop over `folder` (none: the built-in set, no folder).
std::shared_ptr<AppHandle> handle(std::optional<fs::path> folder) {
  auto make = [folder]() -> runtime::Task<
                             tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
    co_return desktop::Desktop::create(folder);
  };
  auto desktop = rt().block_on(make());
  if (!desktop) fail(desktop.error().full_text());
  auto app = std::make_shared<AppHandle>(rt());
  app->state().manage(*desktop);
  app->state().manage(std::make_shared<AccountState>(context()));
  return app;
}

CommandResult call(runtime::Task<CommandResult> (*body)(std::shared_ptr<AppHandle>, Arguments),
                   std::shared_ptr<AppHandle> app, std::vector<Json> values,
                   std::shared_ptr<Channel> channel = nullptr) {
  Arguments args;
  for (auto& v : values)
    args.push(std::move(v), nullptr);
  if (channel) args.push(Json(0), std::move(channel));
  auto done = rt().block_on(body(std::move(app), std::move(args)));
  if (!done) fail(done.error().display());
  return done;
}

void BM_InstalledFontsCold(benchmark::State& state) {
  std::size_t families = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto app = handle(std::nullopt);
    state.ResumeTiming();
    families = call(get_installed_fonts, app, {})->json().size();
  }
  state.counters["families"] = static_cast<double>(families);
}
BENCHMARK(BM_InstalledFontsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstalledFontsCached(benchmark::State& state) {
  auto app = handle(std::nullopt);
  call(get_installed_fonts, app, {});
  for (auto _ : state)
    benchmark::DoNotOptimize(call(get_installed_fonts, app, {}));
}
BENCHMARK(BM_InstalledFontsCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FcListFamilies(benchmark::State& state) {
  std::size_t lines = 0;
  for (auto _ : state) {
    FILE* out = ::popen("fc-list : family", "r");
    if (out == nullptr) {
      state.SkipWithError("fc-list cannot be run");
      return;
    }
    lines = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr)
      ++lines;
    ::pclose(out);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_FcListFamilies)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiftyPreviews(benchmark::State& state) {
  auto app = handle(std::nullopt);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int i = 0; i < 50; ++i) {
      auto image = call(get_font_preview, app,
                        {"Comic Neue", fmt::format("The quick brown fox {} jumps", i)});
      bytes += image->bytes().size();
    }
  }
  state.counters["webp_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FiftyPreviews)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench::reset_peak;
using bench::status_bytes;

// The smallest face the font system takes (one 'maxp' table that counts a glyph), padded.
std::string large_face(std::size_t size) {
  static constexpr unsigned char kHead[] = {
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 'm',  'a',
      'x',  'p',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x06,
      0x00, 0x00, 0x50, 0x00, 0x00, 0x01};
  std::string bytes(size, '\0');
  std::copy(std::begin(kHead), std::end(kHead), bytes.begin());
  return bytes;
}

// The interface's channel, gone: the messages are dropped.
class NullProgress final : public Channel {
 public:
  bool send(const std::string&) override { return true; }
};

void BM_DownloadPeakMemory(benchmark::State& state) {
  const std::string face = large_face(kFaceBytes);
  const std::vector<std::uint8_t> face_bytes(face.begin(), face.end());
  service().answer("GET", "/fonts/Large.ttf", {cloud::testing::Reply::bytes(face, "font/ttf")});
  std::string pattern = (fs::temp_directory_path() / "tovana-font-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  renderer::FontSet set = *renderer::FontSet::builtin();
  renderer::SetFamily large;
  large.family = "Large Face";
  large.languages = {"en"};
  renderer::SetFace entry;
  entry.file = "Large.ttf";
  entry.bytes = face.size();
  entry.sha256 = cloud::sha256_hex(face_bytes);
  large.faces.push_back(entry);
  set.families.push_back(std::move(large));
  if (!set.save(folder)) fail("the font set cannot be saved");
  double beyond = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(folder / "Large.ttf");
    auto app = handle(folder);
    call(get_fonts, app, {});  // the font system is built before, not counted
    if (!reset_peak()) {
      state.SkipWithError("the peak resident size cannot be reset here");
      break;
    }
    const double before = status_bytes("VmRSS");
    state.ResumeTiming();
    call(download_font, app, {"Large Face"}, std::make_shared<NullProgress>());
    beyond = status_bytes("VmHWM") - before;
  }
  fs::remove_all(folder);
  state.counters["face_MiB"] = static_cast<double>(kFaceBytes) / kMiB;
  state.counters["peak_beyond_start_MiB"] = beyond / kMiB;
}
BENCHMARK(BM_DownloadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tovana::app::fonts

BENCHMARK_MAIN();
