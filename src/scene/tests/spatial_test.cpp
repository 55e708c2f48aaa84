/*
 * Checks the spatial components Geometry and Visibility: the corners rectangle builds, the point
 * counts and values validate accepts, and the exact bytes each encodes to. It also checks the
 * error text read_bytes returns for a wrong revision or a bad boolean. Each test compares
 * validate's message through message_of, then round-trips the value through encoded and
 * read_bytes.
 */
#include "scene/components/spatial.hpp"

#include "helpers.hpp"

#include <cmath>
#include <limits>

namespace tovana::scene {
namespace {

using namespace testing;

// Builds an n-point Geometry with x = i and y = i % 7, so point 8 is (8, 1); the shape is
// arbitrary, since only the count and finiteness are under test.
Geometry polygon(std::size_t n) {
  Geometry g;
  g.points.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    g.points.push_back({double(i), double(i % 7)});
  return g;
}

TEST(SpatialComponents, Rectangle) {
  // Corners run from (x, y) by width, then by height: (10, 20) with width 30 and height 40 reaches
  // x = 40 and y = 60.
  Geometry box = Geometry::rectangle(10, 20, 30, 40);
  EXPECT_TRUE(box.origin.is_user());
  EXPECT_EQ(box.points, (std::vector<Point>{{10, 20}, {40, 20}, {40, 60}, {10, 60}}));
  Geometry flipped = Geometry::rectangle(10, 20, -30, 40);
  EXPECT_EQ(flipped.points, (std::vector<Point>{{10, 20}, {-20, 20}, {-20, 60}, {10, 60}}));
  EXPECT_TRUE(flipped.validate());
}

TEST(SpatialComponents, GeometryValidation) {
  const std::string bad = invalid("geometry must contain finite polygon points");
  // Three points is the fewest accepted and one million the most; two, zero and one past the limit
  // all give the same message.
  EXPECT_EQ(message_of(polygon(3).validate()), kOk);
  EXPECT_EQ(message_of(polygon(2).validate()), bad);
  EXPECT_EQ(message_of(polygon(0).validate()), bad);
  EXPECT_EQ(message_of(polygon(1'000'000).validate()), kOk);
  EXPECT_EQ(message_of(polygon(1'000'001).validate()), bad);

  // Huge but finite coordinates pass, so validate bounds only the count and finiteness.
  Geometry far = Geometry::rectangle(-1e9, -1e9, 2e12, 1);
  EXPECT_EQ(message_of(far.validate()), kOk);
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Geometry g = polygon(5);
    g.points[3].y = v;
    EXPECT_EQ(message_of(g.validate()), bad);
  }
  // Two points and a bad producer: the origin speaks first.
  Geometry both = polygon(2);
  both.origin = bad_producer_origin();
  EXPECT_EQ(message_of(both.validate()), invalid("invalid producer: x-y"));
}

TEST(SpatialComponents, GeometryEncoding) {
  Geometry box = Geometry::rectangle(10, 20, 30, 40);
  Bytes bytes = encoded(box);
  // revision, user origin, count, then four points of 17 bytes, each with its revision.
  EXPECT_EQ(bytes.size(), 1 + 2 + 1 + 4 * 17u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{1, 1, 0, 4, 1}));
  EXPECT_EQ(read_bytes<Geometry>(bytes).value(), box);

  bytes[0] = 2;
  EXPECT_EQ(read_error<Geometry>(bytes), deserialize("Invalid revision `2` for type `Geometry`"));
  bytes[0] = 1;
  // Byte 4 is the first point's revision, so the error names Point rather than Geometry.
  bytes[4] = 2;
  EXPECT_EQ(read_error<Geometry>(bytes), deserialize("Invalid revision `2` for type `Point`"));
  // A count the input cannot hold is truncated input, refused before room is set aside.
  Bytes huge{1, 1, 0, 252, 0xff, 0xff, 0xff, 0x00, 1};
  EXPECT_EQ(read_error<Geometry>(huge), "An IO error occured: failed to fill whole buffer");
}

TEST(SpatialComponents, Visibility) {
  const std::string bad = invalid("opacity must be finite and between zero and one");
  struct Case {
    float opacity;
    std::string result;
  };
  // 1.0000001f rounds to the float just above one, so the upper bound is inclusive and exact.
  const std::vector<Case> cases{
      {0.0f, kOk},
      {1.0f, kOk},
      {0.5f, kOk},
      {1.0000001f, bad},
      {-0.5f, bad},
      {std::nanf(""), bad},
      {std::numeric_limits<float>::infinity(), bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(Visibility{Origin::user(), true, c.opacity}.validate()), c.result);
  }
  Visibility hidden{Origin::user(), false, 1.0f};
  EXPECT_EQ(message_of(hidden.validate()), kOk);
  Bytes bytes = encoded(hidden);
  // Revision, the two user-origin bytes, the visible flag at index 3 (as the boolean error below
  // shows), then four bytes of opacity.
  EXPECT_EQ(bytes, (Bytes{1, 1, 0, 0, 0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(read_bytes<Visibility>(bytes).value(), hidden);

  bytes[3] = 2;
  EXPECT_EQ(read_error<Visibility>(bytes),
            "Tried to deserialize a boolean value with an invalid byte value.");
  bytes[0] = 2;
  EXPECT_EQ(read_error<Visibility>(bytes),
            deserialize("Invalid revision `2` for type `Visibility`"));
}

}  // namespace
}  // namespace tovana::scene
