// libFuzzer entry over the packet readers; built only with -DTOVANA_BUILD_FUZZERS=ON and clang.
#include "rasterizer/tests/packet_fuzz.hpp"

#include <cstddef>
#include <cstdint>

// Reads every input both as a manifest and as a resource packet. Accepted packets must round-trip,
// and refusals go through outcome_of, which panics on an error kind a reader should not return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovana::rasterizer;
  std::span<const std::uint8_t> input(data, size);
  if (auto manifest = PreparedFrameManifest::decode(input)) {
    testing::check_manifest_round_trip(*manifest);
  } else {
    testing::outcome_of(manifest.error());
  }
  if (auto resource = PreparedResourcePacket::decode(input)) {
    testing::check_resource_round_trip(*resource);
  } else {
    testing::outcome_of(resource.error());
  }
  return 0;
}
