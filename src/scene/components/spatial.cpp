/*
 * Validates and encodes Point, Geometry and Visibility, each at revision 1. Geometry and
 * Visibility put their origin right after the revision.
 */
#include "scene/components/spatial.hpp"

#include "scene/components/wire.hpp"

#include <cmath>

namespace tovana::scene {

void Point::write(base::Writer& w) const {
  w.revision(1);
  w.f64(x);
  w.f64(y);
}

base::Decoded<Point> Point::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Point"));
  Point p;
  p.x = TRY(r.f64());
  p.y = TRY(r.f64());
  return p;
}

Geometry Geometry::rectangle(double x, double y, double width, double height) {
  // rectangle(10, 20, 30, 40) gives (10, 20), (40, 20), (40, 60), (10, 60).
  return Geometry{Origin::user(),
                  {{x, y}, {x + width, y}, {x + width, y + height}, {x, y + height}}};
}

Status Geometry::validate() const {
  TRY(origin.validate());
  // The point count is checked before the coordinates, and the loop stops at the first NaN or
  // infinite coordinate.
  bool ok = points.size() >= 3 && points.size() <= kMaxPoints;
  for (std::size_t i = 0; ok && i < points.size(); ++i) {
    ok = std::isfinite(points[i].x) && std::isfinite(points[i].y);
  }
  if (!ok) return make_unexpected(Error::invalid("geometry must contain finite polygon points"));
  return {};
}

void Geometry::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.varint(points.size());
  for (const auto& p : points)
    p.write(w);
}

base::Decoded<Geometry> Geometry::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Geometry"));
  Geometry out;
  out.origin = TRY(Origin::read(r));
  // 17 is the encoded size of one Point: its revision plus two 8-byte floats.
  out.points = TRY(wire::read_sequence<Point>(r, 17, Point::read));
  return out;
}

Status Visibility::validate() const {
  TRY(origin.validate());
  // NaN fails isfinite, and 0 and 1 themselves are allowed.
  if (!std::isfinite(opacity) || opacity < 0 || opacity > 1) {
    return make_unexpected(Error::invalid("opacity must be finite and between zero and one"));
  }
  return {};
}

void Visibility::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.boolean(visible);
  w.f32(opacity);
}

// Neither field is checked here; validate judges the opacity.
base::Decoded<Visibility> Visibility::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Visibility"));
  Visibility out;
  out.origin = TRY(Origin::read(r));
  out.visible = TRY(r.boolean());
  out.opacity = TRY(r.f32());
  return out;
}

}  // namespace tovana::scene
