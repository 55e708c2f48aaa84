#pragma once
// Where an entity sits on its page and whether it is shown.
//
// Points are in pixels of the page image; the page spans 0 to its width and height, and points
// outside it are allowed.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"

#include <string_view>
#include <vector>

namespace tovana::scene {

// One vertex: revision 1, then x and y as 8-byte floats (17 bytes).
struct Point {
  double x = 0;
  double y = 0;

  void write(base::Writer& w) const;
  static base::Decoded<Point> read(base::Reader& r);

  friend bool operator==(const Point&, const Point&) = default;
};

// The outline of an entity: a closed polygon whose last point joins the first (which is not
// repeated). Analysis regions must carry one; layers may. Valid: 3 to 1,000,000 points, every
// coordinate finite; orientation, convexity and area are not judged.
struct Geometry {
  static constexpr std::string_view kKey = "dev.tovana.geometry";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;
  static constexpr std::size_t kMaxPoints = 1'000'000;

  Origin origin;
  std::vector<Point> points;

  // The user's axis-aligned box (x, y), (x + width, y), (x + width, y + height), (x, y + height),
  // unchecked: a negative width or height is kept as it is.
  static Geometry rectangle(double x, double y, double width, double height);

  // The origin, then "geometry must contain finite polygon points".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Geometry> read(base::Reader& r);

  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Whether a layer is shown and how opaque it is. The two are independent: a hidden layer keeps
// its opacity. An entity without one is shown at opacity 1.
struct Visibility {
  static constexpr std::string_view kKey = "dev.tovana.visibility";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  bool visible = true;
  // 0 transparent to 1 opaque.
  float opacity = 1;

  // The origin, then "opacity must be finite and between zero and one".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Visibility> read(base::Reader& r);

  friend bool operator==(const Visibility&, const Visibility&) = default;
};

}  // namespace tovana::scene
