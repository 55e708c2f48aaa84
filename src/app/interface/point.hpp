#pragma once
// A point on the canvas, in page pixels. JSON: {"x": ..., "y": ...}.

namespace tovana::app {

struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace tovana::app
