#include "base/blake3.hpp"
#include "base/uuid.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <vector>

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

BENCHMARK(BM_Blake3)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_OpenSslBlake2s256)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_OpenSslSha256)->Arg(k64KiB)->Arg(k16MiB);
BENCHMARK(BM_UuidV7)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LibuuidRandom)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
