#pragma once
// How a webtoon strip was cut into the project's pages, kept so that the pages can go back into
// the imported slices while they still fit them.

#include "base/encoding.hpp"
#include "scene/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline::webtoon {

// A record of its own, with its own revision.
struct WebtoonSlice {
  std::string name;
  std::uint32_t height = 0;

  void write(base::Writer& w) const;
  static base::Decoded<WebtoonSlice> read(base::Reader& r);

  friend bool operator==(const WebtoonSlice&, const WebtoonSlice&) = default;
};

// A project component. The heights are stored as 4 little-endian bytes each, not as
// variable-length integers.
struct Webtoon {
  static constexpr std::string_view kKey = "dev.tovana.project.webtoon";
  static constexpr std::uint32_t kSchema = 1;

  // The width of the first imported image; 0 when there were none.
  std::uint32_t width = 0;
  // The imported images, in strip order.
  std::vector<WebtoonSlice> slices;
  // The height of each page the strip was cut into, in page order.
  std::vector<std::uint32_t> heights;

  // Whether pages of these (width, height) sizes are still the pages the strip was cut into.
  bool slices_fit(std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes) const;

  void write(base::Writer& w) const;
  static base::Decoded<Webtoon> read(base::Reader& r);

  friend bool operator==(const Webtoon&, const Webtoon&) = default;
};

// The project's webtoon; none when it has none or it does not read.
std::optional<Webtoon> webtoon(const scene::Snapshot& snapshot);

// The cutter's share of each pixel row of an 8-bit RGB image (rows of width × 3 bytes).
std::vector<double> row_shares(std::span<const std::uint8_t> rgb, std::uint32_t width);

}  // namespace tovana::pipeline::webtoon
