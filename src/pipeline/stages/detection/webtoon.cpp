/*
 * Encodes the project's webtoon layout and answers questions about it. Webtoon carries the width,
 * the named slices and a list of heights, each written under revision 1 and read back in the same
 * order. slices_fit checks slice sizes against that layout, webtoon() reads it from the project,
 * and row_shares forwards RGB rows to the cutting code.
 */
#include "pipeline/stages/detection/webtoon.hpp"

#include "webtoon/cutting.hpp"

#include <array>

namespace tovana::pipeline::webtoon {

void WebtoonSlice::write(base::Writer& w) const {
  w.revision(1);
  w.string(name);
  w.varint(height);
}

base::Decoded<WebtoonSlice> WebtoonSlice::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "WebtoonSlice"));
  }
  WebtoonSlice out;
  out.name = TRY(r.string());
  out.height = TRY(r.varint32());
  return out;
}

void Webtoon::write(base::Writer& w) const {
  w.revision(1);
  w.varint(width);
  // Slices are written whole, each under its own revision, so read hands each one to
  // WebtoonSlice::read.
  w.varint(slices.size());
  for (const WebtoonSlice& slice : slices)
    slice.write(w);
  w.varint(heights.size());
  for (std::uint32_t h : heights) {
    // Each height is four little-endian bytes; for example 0x01020304 is written as 04 03 02 01,
    // and read reassembles it the same way.
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
        static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 24)};
    w.fixed(bytes);
  }
}

base::Decoded<Webtoon> Webtoon::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "Webtoon"));
  }
  Webtoon out;
  out.width = TRY(r.varint32());
  // Lists grow as their elements are read, so a forged count allocates nothing ahead.
  const std::uint64_t slices = TRY(r.count());
  for (std::uint64_t i = 0; i < slices; ++i) {
    WebtoonSlice slice = TRY(WebtoonSlice::read(r));
    out.slices.push_back(std::move(slice));
  }
  const std::uint64_t heights = TRY(r.count());
  for (std::uint64_t i = 0; i < heights; ++i) {
    const std::array<std::uint8_t, 4> b = TRY(r.array<4>());
    out.heights.push_back(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                          std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
  }
  return out;
}

bool Webtoon::slices_fit(std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes) const {
  // Each pair is width then height; for example width 800 with heights {1200, 900} fits only the
  // sizes (800,1200),(800,900), in that order.
  if (sizes.size() != heights.size()) return false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i].first != width || sizes[i].second != heights[i]) return false;
  }
  return true;
}

std::optional<Webtoon> webtoon(const scene::Snapshot& snapshot) {
  scene::Result<std::optional<Webtoon>> read = snapshot.project_component<Webtoon>();
  // A read failure is treated like a project without the component.
  if (!read) return std::nullopt;
  return *std::move(read);
}

std::vector<double> row_shares(std::span<const std::uint8_t> rgb, std::uint32_t width) {
  // Three bytes per pixel, matching the RGB span given.
  return tovana::webtoon::row_shares(rgb, width, 3);
}

}  // namespace tovana::pipeline::webtoon
