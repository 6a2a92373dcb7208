#include "unmix/search/hull_choice.h"

#include <cmath>

namespace unmix {

int TriangleCoordinates(const Point2& p, const double (&edges)[2][2], Point2& out) {
  const double e1x = edges[0][0];
  const double e2x = edges[0][1];
  const double e1y = edges[1][0];
  const double e2y = edges[1][1];
  const double det = e1x * e2y - e2x * e1y;
  if (std::fabs(det) < 1e-7) {
    out = {-1.0, -1.0};
    return -1;
  }
  const double inverse = 1.0 / det;
  out[0] = (e2y * p[0] - e2x * p[1]) * inverse;
  out[1] = (e1x * p[1] - e1y * p[0]) * inverse;
  return 1;
}

TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples) {
  TriangleChoice best;
  const auto h = static_cast<int>(corners.size());
  for (int a = 0; a < h; ++a) {
    for (int b = a + 1; b < h; ++b) {
      for (int c = b + 1; c < h; ++c) {
        const Point2& origin = corners[a];
        const double edges[2][2] = {{corners[b][0] - origin[0], corners[c][0] - origin[0]},
                                    {corners[b][1] - origin[1], corners[c][1] - origin[1]}};
        std::int64_t count = 0;
        for (const Point2& s : samples) {
          Point2 ab;
          // A degenerate triangle answers (-1, -1), which counts nothing.
          TriangleCoordinates({s[0] - origin[0], s[1] - origin[1]}, edges, ab);
          if (ab[0] > 0.0 && ab[1] > 0.0 && ab[0] + ab[1] < 1.0) ++count;
        }
        if (count > best.count) {
          best.corner = {a, b, c};
          best.count = count;
          best.found = true;
        }
      }
    }
  }
  return best;
}

double TetrahedronVolume(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Point3 e1 = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Point3 e2 = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Point3 e3 = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
  const Point3 n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double triple = n[2] * e3[2] + n[1] * e3[1] + n[0] * e3[0];
  return std::fabs(triple * 0.16666666666666666);
}

TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners) {
  TetrahedronChoice best;
  const auto n = static_cast<int>(corners.size());
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      for (int c = b + 1; c < n; ++c) {
        for (int d = c + 1; d < n; ++d) {
          const double volume = TetrahedronVolume(corners[a], corners[b], corners[c], corners[d]);
          if (volume > best.volume) {
            best.corner = {a, b, c, d};
            best.volume = volume;
            best.found = true;
          }
        }
      }
    }
  }
  return best;
}

}  // namespace unmix
