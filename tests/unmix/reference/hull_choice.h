#pragma once

// Reference for the triangle and tetrahedron choices: every triple and quadruple in index order.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace unmix::reference {

using Point2 = std::array<double, 2>;
using Point3 = std::array<double, 3>;

struct TriangleChoice {
  std::array<int, 3> corner{};
  std::int64_t count = 0;
  bool found = false;
};

struct TetrahedronChoice {
  std::array<int, 4> corner{};
  double volume = 0.0;
  bool found = false;
};

// p = alpha * (b - a) + beta * (c - a) by Cramer's rule, through the
// reciprocal of the determinant; strictly inside when alpha > 0, beta > 0
// and alpha + beta < 1. A triangle with |determinant| below 1e-7 holds
// nothing.
inline bool StrictlyInside(const Point2& a, const Point2& b, const Point2& c, const Point2& s) {
  const double e1x = b[0] - a[0];
  const double e2x = c[0] - a[0];
  const double e1y = b[1] - a[1];
  const double e2y = c[1] - a[1];
  const double px = s[0] - a[0];
  const double py = s[1] - a[1];
  const double det = e1x * e2y - e2x * e1y;
  if (std::fabs(det) < 1e-7) return false;
  const double inverse = 1.0 / det;
  const double alpha = (e2y * px - e2x * py) * inverse;
  const double beta = (e1x * py - e1y * px) * inverse;
  return alpha > 0.0 && beta > 0.0 && alpha + beta < 1.0;
}

inline TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples) {
  TriangleChoice best;
  const auto h = static_cast<int>(corners.size());
  for (int a = 0; a < h; ++a) {
    for (int b = a + 1; b < h; ++b) {
      for (int c = b + 1; c < h; ++c) {
        std::int64_t count = 0;
        for (const Point2& s : samples) count += StrictlyInside(corners[a], corners[b], corners[c], s) ? 1 : 0;
        if (count > best.count) best = {{a, b, c}, count, true};
      }
    }
  }
  return best;
}

// |(b - a) x (c - a) . (d - a)| / 6, the triple product summed z, y, x.
inline double TetrahedronVolume(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Point3 e1 = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Point3 e2 = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Point3 e3 = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
  const Point3 n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double triple = n[2] * e3[2] + n[1] * e3[1] + n[0] * e3[0];
  return std::fabs(triple * 0.16666666666666666);
}

inline TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners) {
  TetrahedronChoice best;
  const auto n = static_cast<int>(corners.size());
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      for (int c = b + 1; c < n; ++c) {
        for (int d = c + 1; d < n; ++d) {
          const double volume = TetrahedronVolume(corners[a], corners[b], corners[c], corners[d]);
          if (volume > best.volume) best = {{a, b, c, d}, volume, true};
        }
      }
    }
  }
  return best;
}

}  // namespace unmix::reference
