/*
 * Checks a request of new element frames against the prepared canvas frame and turns each frame
 * into an affine map, applied to that element's stored polygon. transform_geometries first checks
 * that a frame exists and is at the expected revision, then checks each element in the given order
 * and returns at the first failure, so the caller gets either every result or none.
 * frame_transform derives each map from the element's current control frame and the requested one.
 * Desktop::transform_geometries runs the same check on the frame of the view that with_canvas
 * hands it.
 */
#include "desktop/transforms.hpp"

#include "desktop/desktop.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

namespace tovana::desktop {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

bool is_finite_box(const Frame& f) {
  return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) &&
         std::isfinite(f.height) && std::isfinite(f.angle_degrees) && f.width > 0 && f.height > 0;
}

}  // namespace

rasterizer::Affine frame_transform(const Frame& from, const Frame& to) {
  // Each side ratio is divided in float and only then widened. Example: from 10x10 at (0,0) to
  // 20x10 at (0,0), both at angle 0, gives sx 2 and sy 1. The centres are (5,5) and (10,5), so
  // a=2, b=0, c=0, d=1, e=0 and f=0, which gives x'=2x.
  const double sx = static_cast<double>(to.width / from.width);
  const double sy = static_cast<double>(to.height / from.height);
  const double c0x = static_cast<double>(from.x + from.width * 0.5f);
  const double c0y = static_cast<double>(from.y + from.height * 0.5f);
  const double c1x = static_cast<double>(to.x + to.width * 0.5f);
  const double c1y = static_cast<double>(to.y + to.height * 0.5f);
  const double t0 = static_cast<double>(from.angle_degrees) * kRadiansPerDegree;
  const double t1 = static_cast<double>(to.angle_degrees) * kRadiansPerDegree;
  const double cos0 = std::cos(t0), sin0 = std::sin(t0);
  const double cos1 = std::cos(t1), sin1 = std::sin(t1);
  // These four values are the product rotate(t1)·scale(sx,sy)·rotate(−t0), with a and b as its
  // first column and c and d as its second.
  const double a = cos1 * sx * cos0 + sin1 * sy * sin0;
  const double b = sin1 * sx * cos0 - cos1 * sy * sin0;
  const double c = cos1 * sx * sin0 - sin1 * sy * cos0;
  const double d = sin1 * sx * sin0 + cos1 * sy * cos0;
  // The translation is chosen so that the old centre lands exactly on the new centre.
  const double e = c1x - a * c0x - c * c0y;
  const double f = c1y - b * c0x - d * c0y;
  return {a, b, c, d, e, f};
}

expected<std::vector<TransformedGeometry>, Error> transform_geometries(
    const std::optional<renderer::Frame>& shown, storage::Revision expected_revision,
    const std::vector<TransformFrame>& elements) {
  if (!shown) return make_unexpected(Error::message("there is no prepared canvas frame"));
  const storage::Revision at((*shown)->revision);
  if (at != expected_revision) {
    return make_unexpected(Error::message(
        fmt::format("canvas transform expected revision {}, but the prepared frame is at {}",
                    expected_revision.value(), at.value())));
  }
  // A repeated element is rejected when it first appears a second time, after its first occurrence
  // has already passed every check.
  std::unordered_set<scene::EntityId> seen;
  seen.reserve(elements.size());
  std::vector<TransformedGeometry> out;
  out.reserve(elements.size());
  for (const TransformFrame& wanted : elements) {
    if (!seen.insert(wanted.element).second) {
      return make_unexpected(Error::message(
          fmt::format("canvas transform repeats element {}", wanted.element.to_string())));
    }
    if (!is_finite_box(wanted.frame)) {
      return make_unexpected(Error::message("canvas transform frame must be finite and non-empty"));
    }
    const std::optional<renderer::Layer> layer = shown->layer(wanted.element);
    if (!layer) {
      return make_unexpected(Error::message(
          fmt::format("canvas transform element {} is not rendered", wanted.element.to_string())));
    }
    const renderer::LayerData& l = layer->data();
    // A NaN opacity fails the test !(opacity > 0), so it is treated like zero. An element with no
    // text data is refused as well.
    if (!l.visible || !(l.opacity > 0) || l.text() == nullptr) {
      return make_unexpected(Error::message(fmt::format(
          "canvas transform element {} is not selectable", wanted.element.to_string())));
    }
    const std::optional<rasterizer::PreparedElementFrame> old_box = layer->element_frame();
    if (!old_box) {
      return make_unexpected(Error::message("canvas transform element has no control frame"));
    }
    const Frame from(*old_box);
    const rasterizer::Affine m = frame_transform(from, wanted.frame);
    scene::Geometry moved;
    moved.origin = l.geometry.origin;
    moved.points.reserve(l.geometry.points.size());
    // The comparison is exact. An identity request can still produce points that differ by
    // rounding, and those count as moved.
    bool unchanged = from.angle_degrees == wanted.frame.angle_degrees;
    for (const scene::Point& p : l.geometry.points) {
      // m is laid out a, b, c, d, e, f, so m[0], m[2] and m[4] build x', and m[1], m[3] and m[5]
      // build y'.
      const scene::Point q{m[0] * p.x + m[2] * p.y + m[4], m[1] * p.x + m[3] * p.y + m[5]};
      unchanged = unchanged && q == p;
      moved.points.push_back(q);
    }
    // An element whose angle is unchanged and whose points are all equal is left out, and so is an
    // element with no points at the same angle.
    if (unchanged) continue;
    out.emplace_back(wanted.element, std::move(moved), m, wanted.frame.angle_degrees);
  }
  return out;
}

expected<std::vector<TransformedGeometry>, Error> Desktop::transform_geometries(
    storage::Revision expected_revision, const std::vector<TransformFrame>& elements) const {
  // The free function runs on the frame of the view that with_canvas passes in.
  return with_canvas([&](const CanvasView& view) {
    return desktop::transform_geometries(view.frame, expected_revision, elements);
  });
}

}  // namespace tovana::desktop
