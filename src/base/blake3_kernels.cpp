#include "base/blake3_kernels.hpp"

#include "base/panic.hpp"

#include <atomic>
#include <cstring>

namespace tovana::base::blake3_kernels {
namespace {

Kernel detect() {
#if defined(__x86_64__)
  // The checks also ask whether the system saves the wide registers across context switches.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Kernel::avx512;
  if (__builtin_cpu_supports("avx2")) return Kernel::avx2;
  if (__builtin_cpu_supports("sse4.1")) return Kernel::sse41;
#endif
  return Kernel::portable;
}

// -1 while nothing was chosen, else the Kernel a test chose.
std::atomic<int> chosen{-1};

}  // namespace

const char* name(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return "portable";
    case Kernel::sse41:
      return "SSE4.1";
    case Kernel::avx2:
      return "AVX2";
    case Kernel::avx512:
      return "AVX-512";
  }
  return "unknown";
}

Kernel best() {
  static const Kernel detected = detect();
  return detected;
}

// Each wider instruction set comes with the narrower ones on every x86-64 processor that has it.
bool available(Kernel kernel) {
  return kernel <= best();
}

Kernel active() {
  const int c = chosen.load(std::memory_order_relaxed);
  return c < 0 ? best() : static_cast<Kernel>(c);
}

void use(Kernel kernel) {
  TOVANA_ASSERT(available(kernel));
  chosen.store(static_cast<int>(kernel), std::memory_order_relaxed);
}

void hash_many(const Batch& batch, std::uint8_t* out, Kernel widest) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (widest >= Kernel::avx512 && available(Kernel::avx512)) {
    for (; i + 16 <= batch.count; i += 16)
      hash16_avx512(batch, i, out + 32 * i);
  }
  if (widest >= Kernel::avx2 && available(Kernel::avx2)) {
    for (; i + 8 <= batch.count; i += 8)
      hash8_avx2(batch, i, out + 32 * i);
  }
  if (widest >= Kernel::sse41 && available(Kernel::sse41)) {
    for (; i + 4 <= batch.count; i += 4)
      hash4_sse41(batch, i, out + 32 * i);
    // Two or three inputs left still cost less as one group of four than one by one.
    if (batch.count - i >= 2) {
      std::uint8_t group[32 * 4];
      hash4_sse41(batch, i, group);
      std::memcpy(out + 32 * i, group, 32 * (batch.count - i));
      i = batch.count;
    }
  }
#else
  (void)widest;
#endif
  for (; i < batch.count; ++i)
    hash1_portable(batch, i, out + 32 * i);
}

}  // namespace tovana::base::blake3_kernels
