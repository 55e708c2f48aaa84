// A seeded random-mutation loop over the packet readers, built with AddressSanitizer and
// UndefinedBehaviorSanitizer. Every read must end in a value or an error, never a crash, and may
// not allocate more than a fixed multiple of the packet's size, whatever counts and lengths the
// packet claims.
//
// TOVANA_FUZZ_ITERATIONS (default 100000) and TOVANA_FUZZ_SEED (default 1) make longer or other
// runs; TOVANA_FUZZ_WRITE_SEEDS=<folder> writes the seed packets there as a starting corpus for
// the libFuzzer target.

#include "rasterizer/tests/packet_fuzz.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>

namespace {

// Every operator new of the test goes through here, so that what one read allocates in all can be
// measured. Counting only while a read runs keeps GoogleTest's own allocations out.
bool g_counting = false;
std::size_t g_allocated = 0;

void* allocate(std::size_t size) {
  if (g_counting) g_allocated += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace tovana::rasterizer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FuzzOutcome;

// The largest element in memory against its smallest encoding is a path element: 56 bytes for a
// one-byte ClosePath. Error texts and the like fit in the constant.
constexpr std::size_t kAllocationFactor = 64;
constexpr std::size_t kAllocationSlack = 4096;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Mutations in the manner of a fuzzer: bit flips, interesting bytes, long varints, insertions,
// deletions, truncation, duplication and splices with another seed. Only the engine's raw output
// is used, so a seed gives the same packets with every standard library.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Bytes>& seeds) : random_(seed), seeds_(seeds) {}

  Bytes next() {
    Bytes bytes = seeds_[below(seeds_.size())];
    const std::size_t rounds = 1 + below(4);
    for (std::size_t i = 0; i < rounds; ++i)
      mutate(bytes);
    return bytes;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }

  void mutate(Bytes& b) {
    static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x7F,
                                                    0x80, 0xFE, 0xFF, 0x3F, 0x7F};
    const std::size_t at = below(b.size() + 1);
    switch (below(8)) {
      case 0:
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!b.empty()) b[below(b.size())] = kInteresting[below(std::size(kInteresting))];
        break;
      case 2: {  // a long varint where a count or length may be
        static constexpr std::uint8_t kLong[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
        const std::size_t len = 1 + below(5);
        for (std::size_t i = 0; i < len && at + i < b.size(); ++i)
          b[at + i] = kLong[5 - len + i];
        break;
      }
      case 3: {
        const std::size_t len = 1 + below(8);
        for (std::size_t i = 0; i < len; ++i) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<std::uint8_t>(random_()));
        }
        break;
      }
      case 4: {
        const std::size_t len = std::min(b.size() - std::min(at, b.size()), 1 + below(16));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 5:
        b.resize(at);
        break;
      case 6: {
        if (b.empty()) break;
        const std::size_t from = below(b.size());
        const std::size_t len = std::min(b.size() - from, 1 + below(64));
        Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                    b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        break;
      }
      default: {
        const Bytes& other = seeds_[below(seeds_.size())];
        const std::size_t from = below(other.size());
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }

  std::mt19937_64 random_;
  const std::vector<Bytes>& seeds_;
};

struct Tally {
  std::size_t counts[4] = {};
  std::size_t worst_allocation = 0;
  std::size_t worst_input = 0;

  void add(FuzzOutcome outcome) { ++counts[static_cast<int>(outcome)]; }
};

template <class Read>
auto measured(const Bytes& input, Tally& tally, Read read) {
  g_allocated = 0;
  g_counting = true;
  auto result = read(input);
  g_counting = false;
  EXPECT_LE(g_allocated, kAllocationFactor * input.size() + kAllocationSlack)
      << "input of " << input.size() << " bytes";
  if (g_allocated > tally.worst_allocation) {
    tally.worst_allocation = g_allocated;
    tally.worst_input = input.size();
  }
  return result;
}

void read_both(const Bytes& input, Tally& manifests, Tally& resources) {
  auto manifest =
      measured(input, manifests, [](const Bytes& b) { return PreparedFrameManifest::decode(b); });
  if (manifest) {
    manifests.add(FuzzOutcome::Accepted);
    testing::check_manifest_round_trip(*manifest);
  } else {
    manifests.add(testing::outcome_of(manifest.error()));
  }
  auto resource =
      measured(input, resources, [](const Bytes& b) { return PreparedResourcePacket::decode(b); });
  if (resource) {
    resources.add(FuzzOutcome::Accepted);
    testing::check_resource_round_trip(*resource);
  } else {
    resources.add(testing::outcome_of(resource.error()));
  }
}

TEST(PacketFuzz, MutatedPacketsAreReadSafely) {
  const std::vector<Bytes> seeds = testing::fuzz_seeds();
  if (const char* folder = std::getenv("TOVANA_FUZZ_WRITE_SEEDS")) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream(std::string(folder) + "/seed-" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(seeds[i].data()),
                 static_cast<std::streamsize>(seeds[i].size()));
    }
  }

  const std::uint64_t iterations = env_number("TOVANA_FUZZ_ITERATIONS", 100000);
  Mutator mutator(env_number("TOVANA_FUZZ_SEED", 1), seeds);
  Tally manifests, resources;
  for (const Bytes& seed : seeds)
    read_both(seed, manifests, resources);
  for (std::uint64_t i = 0; i < iterations && !HasFailure(); ++i) {
    read_both(mutator.next(), manifests, resources);
  }

  auto report = [](const char* what, const Tally& t) {
    std::printf(
        "%s: %zu not decoded, %zu wrong header, %zu invalid, %zu accepted; "
        "at most %zu bytes allocated (for %zu input bytes)\n",
        what, t.counts[0], t.counts[1], t.counts[2], t.counts[3], t.worst_allocation,
        t.worst_input);
  };
  report("manifest packets", manifests);
  report("resource packets", resources);
  // The loop must reach past the decoder: some mutants fail validation, some pass.
  EXPECT_GT(manifests.counts[static_cast<int>(FuzzOutcome::Invalid)], 0u);
  EXPECT_GT(manifests.counts[static_cast<int>(FuzzOutcome::Accepted)], seeds.size());
  EXPECT_GT(resources.counts[static_cast<int>(FuzzOutcome::Invalid)], 0u);
}

}  // namespace
}  // namespace tovana::rasterizer
