// The interface's files per request: one expansion of the largest embedded file, beside the
// `brotli -d` command expanding the same data (which also pays for starting a process), and the
// same two over Noto Sans CJK from Debian's fonts-noto-cjk, packed here as the web build's CJK
// font will be (at quality 9, to keep the set-up short; expansion speed hardly depends on it).
// Launch: building the application context and starting the host until the first page has been
// served over a real connection.
//
// Timed by the wall clock.

#include "app/host/asset_pack.hpp"
#include "app/host/embedded_assets.hpp"
#include "app/host/host.hpp"
#include "app/shell/context.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr const char* kCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

const AssetEntry& largest(const AssetTable& table) {
  const AssetEntry* best = nullptr;
  for (const AssetEntry& e : table.entries()) {
    if (!best || e.expanded_size > best->expanded_size) best = &e;
  }
  if (!best) fail("the embedded table is empty");
  return *best;
}

const PackedAssets& cjk_set() {
  static const PackedAssets set = [] {
    std::ifstream in(kCjkFont, std::ios::binary);
    if (!in) fail(std::string(kCjkFont) + " is missing: run scripts/setup");
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto packed = pack_assets({{"/media/NotoSansCJK.ttc", std::move(bytes)}}, 9);
    if (!packed) fail(packed.error());
    return *std::move(packed);
  }();
  return set;
}

// The entry's brotli data in a file of its own, for the command.
fs::path data_file(const AssetTable& table, const AssetEntry& entry, const char* name) {
  fs::path path = fs::temp_directory_path() / name;
  auto data = table.data_of(entry);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

void expand(benchmark::State& state, const AssetTable& table) {
  const AssetEntry& entry = largest(table);
  for (auto _ : state) {
    auto bytes = table.lookup(entry.path);
    if (!bytes) fail("the largest file does not expand");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * entry.expanded_size);
  state.SetLabel(std::string(entry.path));
}

void brotli_command(benchmark::State& state, const AssetTable& table, const char* name) {
  const AssetEntry& entry = largest(table);
  fs::path file = data_file(table, entry, name);
  const std::string command = "brotli -d -c " + file.string() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) fail("brotli -d failed: install the brotli package");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * entry.expanded_size);
  fs::remove(file);
}

void BM_ExpandLargestEmbedded(benchmark::State& state) {
  expand(state, embedded_assets());
}
BENCHMARK(BM_ExpandLargestEmbedded)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BrotliCommandLargestEmbedded(benchmark::State& state) {
  brotli_command(state, embedded_assets(), "tovana-bench-embedded.br");
}
BENCHMARK(BM_BrotliCommandLargestEmbedded)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExpandCjkFont(benchmark::State& state) {
  expand(state, cjk_set().table());
}
BENCHMARK(BM_ExpandCjkFont)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrotliCommandCjkFont(benchmark::State& state) {
  brotli_command(state, cjk_set().table(), "tovana-bench-cjk.br");
}
BENCHMARK(BM_BrotliCommandCjkFont)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaunchToFirstPage(benchmark::State& state) {
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  for (auto _ : state) {
    Context context = generate_context();
    auto host = Host::start(rt.io_context(), context.assets, [](Call) {});
    if (!host) fail(host.error().display());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), (*host)->port()});
    http::request<http::empty_body> req(http::verb::get, "/?token=" + (*host)->token(), 11);
    req.set(http::field::host, (*host)->address());
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200) fail("the first page was not served");
    state.PauseTiming();
    (*host)->stop();
    host->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchToFirstPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tovana::app

BENCHMARK_MAIN();
