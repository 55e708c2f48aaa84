#pragma once
// The problems met while rendering a page that do not stop it: each names the entity it concerns
// and carries the data the canvas shows for its kind.

#include "rasterizer/prepared.hpp"
#include "scene/id.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tovana::renderer {

struct RenderDiagnostic {
  // The stored kind bytes, which are also the variant indexes of Data.
  enum class Kind : std::uint8_t {
    kMissingAsset = 0,
    kOverflow = 1,
    kBelowMinimumSize = 2,
    kFallbackCharacters = 3,
    kMissingFont = 4,
  };
  struct MissingAsset {
    std::string role;
    friend bool operator==(const MissingAsset&, const MissingAsset&) = default;
  };
  // The text did not fit its area.
  struct Overflow {
    rasterizer::Rect area;
    float width = 0;  // of the laid-out block
    float height = 0;
    float font_size = 0;
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  struct BelowMinimumSize {
    float size = 0;
    float minimum = 0;
    friend bool operator==(const BelowMinimumSize&, const BelowMinimumSize&) = default;
  };
  // Characters drawn with another face than the primary one, and the face of the first of them.
  struct FallbackCharacters {
    std::string characters;
    std::string face;
    friend bool operator==(const FallbackCharacters&, const FallbackCharacters&) = default;
  };
  // The requested family as written, and the family drawn with instead.
  struct MissingFont {
    std::string requested;
    std::string used;
    friend bool operator==(const MissingFont&, const MissingFont&) = default;
  };
  using Data =
      std::variant<MissingAsset, Overflow, BelowMinimumSize, FallbackCharacters, MissingFont>;

  RenderDiagnostic(scene::EntityId entity, Data data) : entity(entity), data(std::move(data)) {}

  Kind kind() const { return static_cast<Kind>(data.index()); }

  scene::EntityId entity;
  Data data;
  friend bool operator==(const RenderDiagnostic&, const RenderDiagnostic&) = default;
};

}  // namespace tovana::renderer
