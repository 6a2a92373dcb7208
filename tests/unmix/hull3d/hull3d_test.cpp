#include "unmix/hull3d/hull3d.h"
#include "support/quiet_sink.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/exact_orientation.h"

namespace unmix {
namespace {

using Point = std::array<float, 3>;
using Face = std::array<std::int32_t, 3>;

// An owned copy of one export, valid after the hull and its buffers are gone. Each face holds
// three indices into vertices, not into the input points.
struct BuiltHull {
  std::vector<Point> vertices;
  std::vector<Face> faces;
  std::string messages;
};

BuiltHull BuildAndExport(const std::vector<Point>& points, bool* rebuilt = nullptr) {
  platform::StringConsole console;
  MessageSink sink(console);
  Hull3D hull(points.empty() ? nullptr : points[0].data(), static_cast<std::int64_t>(points.size()));
  hull.Build(sink);
  if (rebuilt != nullptr) *rebuilt = hull.RebuiltExactly();
  float* vertexArray = nullptr;
  std::int32_t* faceArray = nullptr;
  std::int64_t vertexCount = -1;
  std::int64_t faceCount = -1;
  BuiltHull out;
  EXPECT_EQ(hull.Export(vertexArray, vertexCount, faceArray, faceCount), 1);
  for (std::int64_t i = 0; i < vertexCount; ++i) {
    out.vertices.push_back({vertexArray[3 * i], vertexArray[3 * i + 1], vertexArray[3 * i + 2]});
  }
  for (std::int64_t i = 0; i < faceCount; ++i) {
    out.faces.push_back({faceArray[3 * i], faceArray[3 * i + 1], faceArray[3 * i + 2]});
  }
  std::free(vertexArray);
  std::free(faceArray);
  out.messages = console.Text();
  return out;
}

// Six times the signed volume of (a, b, c, p), in double: positive when p is
// on the side the right-hand normal of a -> b -> c points to.
double Orient(const Point& a, const Point& b, const Point& c, const Point& p) {
  // Widening before the subtraction keeps the differences from rounding to float. For a = (0,0,0),
  // b = (1,0,0), c = (0,1,0), p = (0,0,1) the cross product is (0,0,1) and the result is 1.
  // ExactVolumeSign has the opposite sign: it gives -1 for a point on that side.
  const double ux = double(b[0]) - a[0], uy = double(b[1]) - a[1], uz = double(b[2]) - a[2];
  const double vx = double(c[0]) - a[0], vy = double(c[1]) - a[1], vz = double(c[2]) - a[2];
  const double wx = double(p[0]) - a[0], wy = double(p[1]) - a[1], wz = double(p[2]) - a[2];
  return wx * (uy * vz - uz * vy) + wy * (uz * vx - ux * vz) + wz * (ux * vy - uy * vx);
}

// Extreme points by brute force: corners of every triple with all other
// points strictly on one side. Valid for points in general position.
std::set<Point> BruteForceExtremes(const std::vector<Point>& pts) {
  std::set<Point> extremes;
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (std::size_t k = j + 1; k < n; ++k) {
        int above = 0;
        int below = 0;
        // The scan over m ends as soon as both sides hold a point, since that triple can no longer
        // be a face. This matters because 80 points already make 82160 triples.
        for (std::size_t m = 0; m < n && (above == 0 || below == 0); ++m) {
          if (m == i || m == j || m == k) continue;
          const double o = Orient(pts[i], pts[j], pts[k], pts[m]);
          if (o > 0) ++above;
          if (o < 0) ++below;
        }
        // Points with a volume of zero count for neither side, so a triple with further points in
        // its plane would still be accepted and could add corners that are not extreme. That is
        // why general position is required.
        if (above == 0 || below == 0) {
          extremes.insert(pts[i]);
          extremes.insert(pts[j]);
          extremes.insert(pts[k]);
        }
      }
    }
  }
  return extremes;
}

// A closed, consistently oriented surface lists every directed edge once and
// its reverse once.
void ExpectClosedOrientedSurface(const BuiltHull& hull) {
  // Counts each directed edge. Face {3, 2, 1} adds 3->2, 2->1 and 1->3, the last through the
  // modulo.
  std::map<std::pair<int, int>, int> directed;
  for (const Face& f : hull.faces) {
    for (int i = 0; i < 3; ++i) {
      // These assertions leave only this helper, not the calling test, but they stop a bad index
      // before it enters the map.
      ASSERT_GE(f[i], 0);
      ASSERT_LT(f[i], static_cast<int>(hull.vertices.size()));
      ++directed[{f[i], f[(i + 1) % 3]}];
    }
  }
  for (const auto& [edge, count] : directed) {
    EXPECT_EQ(count, 1) << edge.first << "->" << edge.second;
    EXPECT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "->" << edge.second;
  }
  // Euler's formula for a single closed surface without holes. Each edge has two directed entries,
  // hence the halving: a tetrahedron has 12 entries, so 4 - 6 + 4 = 2. Two separate shells would
  // give 4, and an exported vertex that no face uses would also raise the sum.
  const auto v = static_cast<std::int64_t>(hull.vertices.size());
  const auto e = static_cast<std::int64_t>(directed.size() / 2);
  const auto f = static_cast<std::int64_t>(hull.faces.size());
  EXPECT_EQ(v - e + f, 2);
}

// Pins the exact order, not just the shape: the vertices are the input read cyclically from the
// fourth point. Face {1, 2, 0} is (0,0,0), (1,0,0), (0,0,1), whose normal is (0,-1,0), pointing
// away from the remaining corner.
TEST(Hull3D, FourPointsExportFourthPointFirstAndOutwardFaces) {
  const BuiltHull hull = BuildAndExport({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  EXPECT_EQ(hull.messages, "");
  const std::vector<Point> expectedVertices = {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Face> expectedFaces = {{3, 2, 1}, {3, 1, 0}, {1, 2, 0}, {2, 3, 0}};
  EXPECT_EQ(hull.vertices, expectedVertices);
  EXPECT_EQ(hull.faces, expectedFaces);
}

// The two faces list the same corners in opposite order, so the flat result still pairs every
// directed edge with its reverse. The text is compared with the constant and with a literal, so
// editing the constant alone fails here.
TEST(Hull3D, ThreePointsAreCoplanarWithTwoOppositeFaces) {
  const std::vector<Point> points = {{0, 0, 0}, {2, 0, 0}, {0, 3, 1}};
  const BuiltHull hull = BuildAndExport(points);
  EXPECT_EQ(hull.messages, kHullCoplanar);
  EXPECT_EQ(hull.messages, "All the vertices are coplanar\n");
  EXPECT_EQ(hull.vertices, points);
  EXPECT_EQ(hull.faces, (std::vector<Face>{{0, 1, 2}, {2, 1, 0}}));
}

// The result is not the planar hull: (4,4,0), (-3,1,0) and (9,-9,0) lie outside the seed triangle
// and are dropped all the same.
TEST(Hull3D, CoplanarSetKeepsSeedTriangleAndDeletesTheRest) {
  const std::vector<Point> points = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {4, 4, 0}, {-3, 1, 0}, {1, 1, 0}, {9, -9, 0}};
  const BuiltHull hull = BuildAndExport(points);
  EXPECT_EQ(hull.messages, "All the vertices are coplanar\n");
  EXPECT_EQ(hull.vertices, (std::vector<Point>{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}));
  EXPECT_EQ(hull.faces, (std::vector<Face>{{0, 1, 2}, {2, 1, 0}}));
}

// The first three consecutive points not on one line are (2,0,0), (3,0,0), (0,1,0). Once the first
// input point is gone they sit at indices 1, 2, 3, which is what the faces name. Vertices 0 and 4
// are exported although no face uses them.
TEST(Hull3D, CoplanarSetWithCollinearStartStopsAfterDeletingTheFirstPoint) {
  // The seed triple starts at the third point; the walk begins at the first,
  // which sees nothing and is deleted, and the head moves onto the vertex
  // the walk was about to visit, which ends it. The second point stays.
  const std::vector<Point> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 1, 0}, {5, 5, 0}};
  const BuiltHull hull = BuildAndExport(points);
  EXPECT_EQ(hull.messages, "All the vertices are coplanar\n");
  EXPECT_EQ(hull.vertices, (std::vector<Point>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 1, 0}, {5, 5, 0}}));
  EXPECT_EQ(hull.faces, (std::vector<Face>{{1, 2, 3}, {3, 2, 1}}));
}

// With no seed triangle nothing is deleted, so even repeated points come back in input order.
// Fewer than three points, including none, report the same collinear message.
TEST(Hull3D, CollinearOrTooFewPointsKeepTheInputAndHaveNoFaces) {
  struct Case {
    const char* name;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one_point", {{1, 2, 3}}},
      {"two_points", {{1, 2, 3}, {4, 5, 6}}},
      {"repeated_point", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
      {"on_a_line", {{0, 0, 0}, {1, 2, 3}, {-2, -4, -6}, {0.5f, 1, 1.5f}, {3, 6, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltHull hull = BuildAndExport(c.points);
    EXPECT_EQ(hull.messages, "All the vertices are collinear\n");
    EXPECT_EQ(hull.vertices, c.points);
    EXPECT_TRUE(hull.faces.empty());
  }
}

// The first four points already form the whole hull, and each extra one is inside it or exactly on
// its surface. (1,1,0), for example, has volume zero against the face in z = 0, and zero must not
// count as outside.
TEST(Hull3D, PointsInsideOrOnTheSurfaceAreDeleted) {
  const std::vector<Point> corners = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
  struct Case {
    const char* name;
    std::vector<Point> extra;
  };
  const Case cases[] = {
      {"strictly_inside", {{1, 1, 1}, {0.5f, 0.25f, 0.5f}}},
      {"copy_of_a_corner", {{4, 0, 0}, {0, 0, 0}}},
      {"in_a_face_plane", {{1, 1, 0}, {0, 1, 1}, {2, 0, 2}}},
      {"on_an_edge", {{2, 0, 0}, {0, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> points = corners;
    points.insert(points.end(), c.extra.begin(), c.extra.end());
    const BuiltHull hull = BuildAndExport(points);
    EXPECT_EQ(hull.messages, "");
    EXPECT_EQ(hull.vertices, (std::vector<Point>{{0, 0, 4}, {0, 0, 0}, {4, 0, 0}, {0, 4, 0}}));
    EXPECT_EQ(hull.faces.size(), 4u);
    ExpectClosedOrientedSurface(hull);
  }
}

// The large tetrahedron's slanted face lies in x + y + z = 10, while the small corners sum to at
// most 1, so all four of them must go. Only the vertex order is pinned here; the faces are checked
// by edge pairing.
TEST(Hull3D, LaterPointsReplaceCornersTheyEnclose) {
  // A small tetrahedron first, then a large one around it: the walk deletes
  // the seed corners once they are inside, and the head moves on.
  const std::vector<Point> points = {{0, 0, 0},    {1, 0, 0},    {0, 1, 0},    {0, 0, 1},
                                     {-5, -5, -5}, {20, -5, -5}, {-5, 20, -5}, {-5, -5, 20}};
  const BuiltHull hull = BuildAndExport(points);
  EXPECT_EQ(hull.messages, "");
  EXPECT_EQ(hull.vertices, (std::vector<Point>{{-5, -5, -5}, {20, -5, -5}, {-5, 20, -5}, {-5, -5, 20}}));
  ExpectClosedOrientedSurface(hull);
}

// The expected order starts at the fourth point, continues with the last one, then wraps to
// (1,0,0), leaving out the deleted first point.
TEST(Hull3D, WalkSkipsASeedCornerDeletedJustAheadOfIt) {
  // The last point encloses the first seed corner, the vertex the walk was
  // about to visit next; the walk must move on to its successor.
  const std::vector<Point> points = {{0.1f, 0.1f, 0.1f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}};
  const BuiltHull hull = BuildAndExport(points);
  EXPECT_EQ(hull.messages, "");
  EXPECT_EQ(hull.vertices, (std::vector<Point>{{0, 0, 1}, {-1, -1, -1}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(hull.faces.size(), 4u);
  ExpectClosedOrientedSurface(hull);
}

TEST(Hull3D, ExportDoesNotChangeTheHull) {
  const std::vector<Point> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  Hull3D hull(points[0].data(), 5);
  hull.Build(test_support::Quiet().Sink());
  float* v1 = nullptr;
  float* v2 = nullptr;
  std::int32_t* f1 = nullptr;
  std::int32_t* f2 = nullptr;
  std::int64_t nv1 = 0, nv2 = 0, nf1 = 0, nf2 = 0;
  ASSERT_EQ(hull.Export(v1, nv1, f1, nf1), 1);
  ASSERT_EQ(hull.Export(v2, nv2, f2, nf2), 1);
  ASSERT_EQ(nv1, nv2);
  ASSERT_EQ(nf1, nf2);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(std::vector<float>(v1, v1 + 3 * nv1), std::vector<float>(v2, v2 + 3 * nv2));
  EXPECT_EQ(std::vector<std::int32_t>(f1, f1 + 3 * nf1), std::vector<std::int32_t>(f2, f2 + 3 * nf2));
  std::free(v1);
  std::free(v2);
  std::free(f1);
  std::free(f2);
  hull.Release();
  float* v3 = nullptr;
  std::int32_t* f3 = nullptr;
  std::int64_t nv3 = -1, nf3 = -1;
  ASSERT_EQ(hull.Export(v3, nv3, f3, nf3), 1);
  EXPECT_EQ(nv3, 0);
  EXPECT_EQ(nf3, 0);
  std::free(v3);
  std::free(f3);
}

// kCube fills a volume, kSphere puts points on the unit sphere, and kGrid uses integer cells from
// -3 to 3, where ties and repeats are common.
enum class Cloud { kCube, kSphere, kGrid };

// The same seed repeats a cloud with a given standard library, but the distributions may yield
// other values with another one.
std::vector<Point> RandomCloud(Cloud kind, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> cell(-3, 3);
  std::vector<Point> pts;
  while (static_cast<int>(pts.size()) < n) {
    if (kind == Cloud::kCube) {
      pts.push_back({uniform(rng), uniform(rng), uniform(rng)});
    } else if (kind == Cloud::kSphere) {
      // Three independent normal values favour no direction, so dividing by the length spreads the
      // points evenly over the sphere.
      const float x = normal(rng), y = normal(rng), z = normal(rng);
      const float r = std::sqrt(x * x + y * y + z * z);
      pts.push_back({x / r, y / r, z / r});
    } else {
      pts.push_back({float(cell(rng)), float(cell(rng)), float(cell(rng))});
    }
  }
  return pts;
}

// Every hull corner is one of the input points, in input order read
// cyclically (the list is never reordered).
void ExpectCyclicSubsequenceOfInput(const BuiltHull& hull, const std::vector<Point>& pts) {
  std::vector<std::size_t> index;
  for (const Point& v : hull.vertices) {
    // Finds the first equal input point, so repeated points all map to their earliest index.
    std::size_t i = 0;
    while (i < pts.size() && pts[i] != v) ++i;
    ASSERT_LT(i, pts.size()) << "exported vertex is not an input point";
    index.push_back(i);
  }
  // Counts the places where the input index fails to rise, including the step from last back to
  // first. Indices 3, 0, 1, 2 drop once and pass; 3, 1, 2, 0 drop twice and fail. Exporting one
  // index twice also counts as a drop.
  int descents = 0;
  for (std::size_t k = 0; k < index.size(); ++k) {
    if (index[(k + 1) % index.size()] <= index[k]) ++descents;
  }
  EXPECT_LE(descents, 1);
}

TEST(Hull3D, RandomCloudsMatchBruteForce) {
  struct Case {
    const char* name;
    Cloud kind;
    int n;
    unsigned seed;
  };
  const Case cases[] = {
      {"cube_small", Cloud::kCube, 12, 1},  {"cube_40", Cloud::kCube, 40, 2},     {"cube_70", Cloud::kCube, 70, 3},
      {"sphere_30", Cloud::kSphere, 30, 4}, {"sphere_60", Cloud::kSphere, 60, 5}, {"sphere_80", Cloud::kSphere, 80, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> pts = RandomCloud(c.kind, c.n, c.seed);
    const BuiltHull hull = BuildAndExport(pts);
    EXPECT_EQ(hull.messages, "");
    const std::set<Point> exported(hull.vertices.begin(), hull.vertices.end());
    EXPECT_EQ(exported.size(), hull.vertices.size());
    EXPECT_EQ(exported, BruteForceExtremes(pts));
    ExpectCyclicSubsequenceOfInput(hull, pts);
    ExpectClosedOrientedSurface(hull);
    // Follows from Euler's formula when every face is a triangle, since 3F = 2E: 12 corners need
    // 20 faces.
    EXPECT_EQ(hull.faces.size(), 2 * hull.vertices.size() - 4);
    for (const Face& f : hull.faces) {
      for (const Point& p : pts) {
        EXPECT_LE(Orient(hull.vertices[f[0]], hull.vertices[f[1]], hull.vertices[f[2]], p), 1e-9);
      }
    }
  }
}

TEST(Hull3D, LargeCloudsContainEveryPointAndFacesPointOutward) {
  // Every input point is inside or on every face, so every extreme point was
  // exported. In general position a face plane touches only its own corners,
  // which makes every exported corner extreme. Integer grids put many points
  // on faces and edges, where only containment can be asked.
  struct Case {
    const char* name;
    Cloud kind;
    int n;
    unsigned seed;
    bool generalPosition;
  };
  // The grid has 7 * 7 * 7 = 343 cells, so 400 points must contain repeats.
  const Case cases[] = {{"cube_2000", Cloud::kCube, 2000, 11, true},
                        {"sphere_500", Cloud::kSphere, 500, 12, true},
                        {"grid_400", Cloud::kGrid, 400, 13, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> pts = RandomCloud(c.kind, c.n, c.seed);
    const BuiltHull hull = BuildAndExport(pts);
    EXPECT_EQ(hull.messages, "");
    ASSERT_GE(hull.vertices.size(), 4u);
    ExpectCyclicSubsequenceOfInput(hull, pts);
    ExpectClosedOrientedSurface(hull);
    Point centroid{0, 0, 0};
    for (const Point& v : hull.vertices) {
      // The mean of the corners lies strictly inside a solid hull, so its volume against an
      // outward face must be negative.
      for (int k = 0; k < 3; ++k) centroid[k] += v[k] / static_cast<float>(hull.vertices.size());
    }
    for (const Face& f : hull.faces) {
      const Point& a = hull.vertices[f[0]];
      const Point& b = hull.vertices[f[1]];
      const Point& d = hull.vertices[f[2]];
      EXPECT_LT(Orient(a, b, d, centroid), 0.0) << "face points inward";
      int outside = 0;
      int onPlane = 0;
      for (const Point& p : pts) {
        const double o = Orient(a, b, d, p);
        if (o > 1e-9) ++outside;
        // Uses no tolerance, so in general position it also catches points outside by less than
        // 1e-9. The face's own corners are left out by value because their volume is zero up to
        // rounding.
        if (o >= 0.0 && p != a && p != b && p != d) ++onPlane;
      }
      EXPECT_EQ(outside, 0);
      if (c.generalPosition) {
        EXPECT_EQ(onPlane, 0);
      }
    }
  }
}

TEST(Hull3D, SlabThatTearsSinglePrecisionSignsIsRebuiltIntoTheTrueHull) {
  // Points a few roundings off one plane: single-precision signs let a later
  // point see two separate patches of the surface, after which the surface
  // would no longer be closed and grow without end.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  int rebuilds = 0;
  // All trials draw from one generator, so changing the point count or the order of draws changes
  // every later cloud.
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Point> pts;
    for (int i = 0; i < 400; ++i) {
      const float x = unit(rng);
      const float y = unit(rng);
      // Floats between 1 and 2 are about 1.2e-7 apart, so this offset is worth only some eight
      // steps there.
      pts.push_back({x, y, 0.5f * x - y + 1e-6f * unit(rng)});
    }
    bool rebuilt = false;
    const BuiltHull hull = BuildAndExport(pts, &rebuilt);
    rebuilds += rebuilt ? 1 : 0;
    EXPECT_EQ(hull.messages, "");
    ExpectCyclicSubsequenceOfInput(hull, pts);
    ExpectClosedOrientedSurface(hull);
    EXPECT_EQ(hull.faces.size(), 2 * hull.vertices.size() - 4);
    int outside = 0;
    for (const Face& f : hull.faces) {
      const float a[3] = {hull.vertices[f[0]][0], hull.vertices[f[0]][1], hull.vertices[f[0]][2]};
      const float b[3] = {hull.vertices[f[1]][0], hull.vertices[f[1]][1], hull.vertices[f[1]][2]};
      const float c[3] = {hull.vertices[f[2]][0], hull.vertices[f[2]][1], hull.vertices[f[2]][2]};
      for (const Point& p : pts) {
        const float q[3] = {p[0], p[1], p[2]};
        // Negative means outside here, with no tolerance. A sliver face with a cross product of
        // length 1e-3 and a point 1e-7 above it gives a volume of 1e-10, which the 1e-9 slack used
        // in the other tests would let through.
        if (ExactVolumeSign(a, b, c, q) < 0) ++outside;
      }
    }
    EXPECT_EQ(outside, 0);
  }
  // At least one cloud must trigger the rebuild, or the test would pass without reaching that
  // path.
  EXPECT_GT(rebuilds, 0);
}

}  // namespace
}  // namespace unmix
