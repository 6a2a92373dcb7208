#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace unmix {

using Point2 = std::array<double, 2>;
using Point3 = std::array<double, 3>;

// Solves alpha * e1 + beta * e2 = p by Cramer's rule; `edges` holds row 0 =
// (e1.x, e2.x) and row 1 = (e1.y, e2.y). Returns 1, or -1 with (-1, -1) in
// `out` when |det| < 1e-7 (a degenerate triangle).
int TriangleCoordinates(const Point2& p, const double (&edges)[2][2], Point2& out);

// The triple of corners (a < b < c, indices into `corners`) whose triangle
// holds the most samples strictly inside (alpha > 0, beta > 0,
// alpha + beta < 1). Strictly more replaces, so ties keep the first triple in
// (a, b, c) order. `found` is false when no triangle holds a sample.
struct TriangleChoice {
  std::array<int, 3> corner{};
  std::int64_t count = 0;
  bool found = false;
};
TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples);

// Absolute volume of the tetrahedron A, B, C, D.
double TetrahedronVolume(const Point3& a, const Point3& b, const Point3& c, const Point3& d);

// The quadruple of corners (a < b < c < d) of greatest volume. Strictly
// greater replaces, so ties keep the first quadruple and flat ones (volume 0)
// are never chosen; `found` is false when none has a positive volume.
struct TetrahedronChoice {
  std::array<int, 4> corner{};
  double volume = 0.0;
  bool found = false;
};
// `scanBudget`: the triangles and volumes the scan over pairs may try before
// a bounded search over a tree of the corners goes on from its best (tests
// give less, to reach the tree on small clouds).
constexpr std::int64_t kTetrahedronScanBudget = std::int64_t{1} << 24;
TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners, std::int64_t scanBudget = kTetrahedronScanBudget);

}  // namespace unmix
