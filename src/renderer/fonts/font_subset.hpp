#pragma once
// Subsets of large faces: a face cut down to the glyphs a node draws, renumbered from 0 (glyph 0
// keeps 0, the others follow in ascending order of their old ids), so that a page that uses a
// few dozen characters of a 20 MB face ships a few kilobytes.

#include "renderer/fonts/font.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tovana::renderer {

struct FaceSubset {
  std::vector<std::uint8_t> bytes;                           // a single-face font file
  std::unordered_map<std::uint32_t, std::uint32_t> new_ids;  // old glyph id -> new
};

// The subset of a face to glyphs (ascending, without repeats), or none when the subsetter fails.
using FaceSubsetter =
    std::function<std::optional<FaceSubset>(const Font& face, std::span<const std::uint32_t>)>;

// Subsets with HarfBuzz. Layout tables are dropped: the glyphs are shaped already. The ids come
// from the subsetter's own plan, so glyphs it adds for composites cannot shift them.
std::optional<FaceSubset> harfbuzz_subset(const Font& face, std::span<const std::uint32_t> glyphs);

// The bytes read as a font whose face 0 has glyphs.
bool readable_font(std::span<const std::uint8_t> bytes);

}  // namespace tovana::renderer
