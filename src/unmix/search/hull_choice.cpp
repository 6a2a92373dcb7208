#include "unmix/search/hull_choice.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

struct TriangleFrame {
  double ox, oy;
  double e1x, e2x, e1y, e2y;
  double inverse;
  bool degenerate;
};

// TriangleCoordinates' arithmetic for the triple, up to the per-sample part.
TriangleFrame FrameOf(const Point2& a, const Point2& b, const Point2& c) {
  TriangleFrame f;
  f.ox = a[0];
  f.oy = a[1];
  f.e1x = b[0] - a[0];
  f.e2x = c[0] - a[0];
  f.e1y = b[1] - a[1];
  f.e2y = c[1] - a[1];
  const double det = f.e1x * f.e2y - f.e2x * f.e1y;
  f.degenerate = std::fabs(det) < 1e-7;
  f.inverse = f.degenerate ? 0.0 : 1.0 / det;
  return f;
}

// Samples strictly inside, by TriangleCoordinates' operations on each sample
// in turn, for samples [begin, end).
std::int64_t CountInside(const TriangleFrame& f, const double* xs, const double* ys, std::int64_t begin,
                         std::int64_t end) {
  std::int64_t count = 0;
  for (std::int64_t j = begin; j < end; ++j) {
    const double px = xs[j] - f.ox;
    const double py = ys[j] - f.oy;
    const double alpha = (f.e2y * px - f.e2x * py) * f.inverse;
    const double beta = (f.e1x * py - f.e1y * px) * f.inverse;
    count += (alpha > 0.0) & (beta > 0.0) & (alpha + beta < 1.0);
  }
  return count;
}

}  // namespace

TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples) {
  TriangleChoice best;
  const auto h = static_cast<int>(corners.size());
  const auto n = static_cast<std::int64_t>(samples.size());
  if (h < 3) return best;
  std::vector<double> xs(static_cast<std::size_t>(n));
  std::vector<double> ys(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) {
    xs[static_cast<std::size_t>(j)] = samples[static_cast<std::size_t>(j)][0];
    ys[static_cast<std::size_t>(j)] = samples[static_cast<std::size_t>(j)][1];
  }
  const auto index = [h](int a, int b, int c) { return (static_cast<std::int64_t>(a) * h + b) * h + c; };

  // The triple of largest area is counted first: it usually holds the most
  // samples, and a high count to beat lets the others stop early.
  int seed[3] = {0, 1, 2};
  double largest = -1.0;
  for (int a = 0; a < h; ++a)
    for (int b = a + 1; b < h; ++b)
      for (int c = b + 1; c < h; ++c) {
        const TriangleFrame f = FrameOf(corners[a], corners[b], corners[c]);
        const double area = std::fabs(f.e1x * f.e2y - f.e2x * f.e1y);
        if (area > largest) {
          largest = area;
          seed[0] = a, seed[1] = b, seed[2] = c;
        }
      }

  // The first triple in (a, b, c) order with the most samples wins: a triple
  // replaces the best so far with more samples, or as many and an earlier
  // place. A count only needs to be finished while it can still do that.
  std::int64_t bestIndex = -1;
  constexpr std::int64_t kBlock = 256;
  const auto consider = [&](int a, int b, int c) {
    const TriangleFrame f = FrameOf(corners[a], corners[b], corners[c]);
    if (f.degenerate) return;  // counts nothing, as TriangleCoordinates' (-1, -1)
    const std::int64_t place = index(a, b, c);
    const std::int64_t needed = std::max<std::int64_t>(1, best.count + (place < bestIndex ? 0 : 1));
    std::int64_t count = 0;
    for (std::int64_t begin = 0; begin < n; begin += kBlock) {
      if (count + (n - begin) < needed) return;
      count += CountInside(f, xs.data(), ys.data(), begin, std::min(n, begin + kBlock));
    }
    if (count < needed) return;
    best.corner = {a, b, c};
    best.count = count;
    best.found = true;
    bestIndex = place;
  };
  consider(seed[0], seed[1], seed[2]);
  for (int a = 0; a < h; ++a)
    for (int b = a + 1; b < h; ++b)
      for (int c = b + 1; c < h; ++c)
        if (a != seed[0] || b != seed[1] || c != seed[2]) consider(a, b, c);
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
