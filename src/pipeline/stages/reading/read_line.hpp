#pragma once
// What the reading stage sends to the service and what comes back, one entry per text region.
#include "scene/id.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::pipeline::read {

// One region to read. Not aggregates: both travel into coroutines (see task.hpp on GCC 12).
class ReadBox {
 public:
  ReadBox(std::array<double, 4> bounds, scene::EntityId region) : bounds(bounds), region(region) {}

  // Smallest x, smallest y, largest x, largest y of the region's points, in page pixels,
  // neither rounded nor clamped to the page.
  std::array<double, 4> bounds;
  scene::EntityId region;
};

// What the service read in one region: the kind of text ("dialogue", "narration", "sfx" …) and
// the text itself.
class ReadLine {
 public:
  ReadLine(std::string kind, std::string source)
      : kind(std::move(kind)), source(std::move(source)) {}

  std::string kind;
  std::string source;

  friend bool operator==(const ReadLine&, const ReadLine&) = default;
};

// One slot per box, in box order; an empty slot is a region the service did not read.
using ReadLines = std::vector<std::optional<ReadLine>>;

}  // namespace tovana::pipeline::read
