#pragma once
// What the packet fuzzers do with one input: read it as both kinds of packet, and check that
// whatever is accepted writes back to bytes that read back to the same record. Shared by the
// mutation loop under ctest and the optional libFuzzer target.

#include "base/panic.hpp"
#include "rasterizer/prepared.hpp"
#include "rasterizer/tests/fixtures.hpp"

#include <span>
#include <vector>

namespace tovana::rasterizer::testing {

enum class FuzzOutcome { Decode, Header, Invalid, Accepted };

inline FuzzOutcome outcome_of(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Decode:
      return FuzzOutcome::Decode;
    case Error::Kind::Invalid:
      // The magic is judged before validation; both are Invalid.
      return error.detail().find("magic") != std::string::npos ? FuzzOutcome::Header
                                                               : FuzzOutcome::Invalid;
    case Error::Kind::UnsupportedManifestVersion:
    case Error::Kind::UnsupportedResourceVersion:
      return FuzzOutcome::Header;
    case Error::Kind::Encode:
    case Error::Kind::Backend:
      break;
  }
  TOVANA_PANIC("reading a packet failed with an unexpected error: {}", error.message());
}

// Re-encoding an accepted record must give bytes that read back to the same record. (Not
// necessarily the same bytes: a varint may have been written longer than it needed to be.)
inline void check_manifest_round_trip(const PreparedFrameManifest& manifest) {
  auto bytes = manifest.encode();
  TOVANA_ASSERT(bytes);
  auto again = PreparedFrameManifest::decode(*bytes);
  TOVANA_ASSERT(again && *again == manifest);
}

inline void check_resource_round_trip(const PreparedResourcePacket& packet) {
  auto bytes = packet.encode();
  TOVANA_ASSERT(bytes);
  auto again = PreparedResourcePacket::decode(*bytes);
  TOVANA_ASSERT(again && again->resource() == packet.resource());
}

// Packets the fuzzers start from: both kinds, with every variant of every record, and a few that
// must be refused.
inline std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  PreparedFrameBundle bundle = sample_bundle();
  seeds.push_back(*bundle.manifest()->encode());
  for (const PreparedResource& resource : bundle.resources) {
    seeds.push_back(*bundle.resource_packet(resource.id())->encode());
  }

  // A cropped frame of a large raster (many tiles) with the text layer above it.
  PreparedFrameBundle large;
  PreparedResource png = png_resource(5000, 3000);
  PreparedResource font = font_resource("another font");
  large.frame = bundle.frame;
  large.frame.x = -20;
  large.frame.y = 70000;
  large.frame.normalization = {1, 0, 0, 1, 20, -70000};
  large.frame.layers = {raster_layer(entity(7), png), text_layer(entity(8), font.id())};
  large.frame.layers[1].element_frame.reset();
  large.resources = {png, font};
  seeds.push_back(*large.manifest()->encode());

  PreparedFrameManifest empty;
  empty.frame.width = 1;
  empty.frame.height = 1;
  seeds.push_back(*empty.encode());

  // The raster layer's kind spelt as the two-byte varint 81 00: one-byte fields are one byte, so
  // this must not read as kind 1.
  std::vector<std::uint8_t> long_kind = seeds[0];
  long_kind[kSampleKindOffset] = 0x81;
  long_kind.insert(long_kind.begin() + static_cast<std::ptrdiff_t>(kSampleKindOffset) + 1, 0x00);
  seeds.push_back(std::move(long_kind));
  return seeds;
}

}  // namespace tovana::rasterizer::testing
