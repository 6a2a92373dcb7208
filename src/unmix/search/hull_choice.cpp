#include "unmix/search/hull_choice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/core/large_array.h"
#include "unmix/search/tetrahedron_tree.h"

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

// Sample tests a worker takes at the least (triples times samples).
constexpr std::int64_t kGrainWork = std::int64_t{1} << 18;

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

// The samples in two columns, as the count reads them.
struct SampleColumns {
  LargeArray<double> xs;
  LargeArray<double> ys;
  std::int64_t n = 0;
};

SampleColumns ColumnsOf(std::span<const Point2> samples) {
  const auto n = static_cast<std::int64_t>(samples.size());
  SampleColumns columns{LargeArray<double>(static_cast<std::size_t>(n)),
                        LargeArray<double>(static_cast<std::size_t>(n)), n};
  for (std::int64_t j = 0; j < n; ++j) {
    columns.xs[static_cast<std::size_t>(j)] = samples[static_cast<std::size_t>(j)][0];
    columns.ys[static_cast<std::size_t>(j)] = samples[static_cast<std::size_t>(j)][1];
  }
  return columns;
}

using Triple = std::array<int, 3>;

// The first triple of largest area.
Triple LargestTriangle(std::span<const Point2> corners) {
  const auto h = static_cast<int>(corners.size());
  Triple largestTriple = {0, 1, 2};
  double largest = -1.0;
  for (int a = 0; a < h; ++a)
    for (int b = a + 1; b < h; ++b)
      for (int c = b + 1; c < h; ++c) {
        const TriangleFrame f = FrameOf(corners[a], corners[b], corners[c]);
        const double area = std::fabs(f.e1x * f.e2y - f.e2x * f.e1y);
        if (area > largest) {
          largest = area;
          largestTriple = {a, b, c};
        }
      }
  return largestTriple;
}

// The first triple in (a, b, c) order with the most samples wins: a triple
// replaces the best so far with more samples, or as many and an earlier
// place. That order (more samples, then earlier place) is total, so the
// winner is the greatest triple whichever way the triples are visited.
struct BestTriangle {
  TriangleChoice choice;
  std::int64_t place = -1;  // in (a, b, c) order
};

bool TriangleBeats(const BestTriangle& later, const BestTriangle& kept) {
  return later.choice.found && (later.choice.count > kept.choice.count ||
                                (later.choice.count == kept.choice.count && later.place < kept.place));
}

// Makes `t` the best when it beats it. A count only needs to be finished
// while it can still do that.
void ConsiderTriple(std::span<const Point2> corners, const SampleColumns& samples, const Triple& t,
                    BestTriangle& best) {
  constexpr std::int64_t kBlock = 256;
  const TriangleFrame f = FrameOf(corners[t[0]], corners[t[1]], corners[t[2]]);
  if (f.degenerate) return;  // counts nothing, as TriangleCoordinates' (-1, -1)
  const auto h = static_cast<std::int64_t>(corners.size());
  const std::int64_t place = (t[0] * h + t[1]) * h + t[2];
  const std::int64_t n = samples.n;
  const std::int64_t needed = std::max<std::int64_t>(1, best.choice.count + (place < best.place ? 0 : 1));
  std::int64_t count = 0;
  for (std::int64_t begin = 0; begin < n; begin += kBlock) {
    if (count + (n - begin) < needed) return;
    count += CountInside(f, samples.xs.data(), samples.ys.data(), begin, std::min(n, begin + kBlock));
  }
  if (count < needed) return;
  best.choice.corner = t;
  best.choice.count = count;
  best.choice.found = true;
  best.place = place;
}

// The triple of rank `rank` in (a, b, c) order of h corners.
Triple TripleOfRank(std::int64_t rank, int h) {
  int a = 0;
  for (std::int64_t pairs = static_cast<std::int64_t>(h - 1) * (h - 2) / 2; rank >= pairs;
       pairs = static_cast<std::int64_t>(h - 1 - a) * (h - 2 - a) / 2)
    rank -= pairs, ++a;
  int b = a + 1;
  while (rank >= h - 1 - b) rank -= h - 1 - b, ++b;
  return {a, b, b + 1 + static_cast<int>(rank)};
}

// Considers the triples of ranks [first, last) in order, all but the seed,
// which is counted already.
void ScanTriples(std::span<const Point2> corners, const SampleColumns& samples, const Triple& seed, std::int64_t first,
                 std::int64_t last, BestTriangle& best) {
  const auto h = static_cast<int>(corners.size());
  Triple t = TripleOfRank(first, h);
  for (std::int64_t r = first; r < last; ++r) {
    if (t != seed) ConsiderTriple(corners, samples, t, best);
    if (++t[2] == h) {
      if (++t[1] == h - 1) ++t[0], t[1] = t[0] + 1;
      t[2] = t[1] + 1;
    }
  }
}

}  // namespace

TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples) {
  const auto h = static_cast<int>(corners.size());
  if (h < 3) return {};
  const SampleColumns columns = ColumnsOf(samples);

  // The triple of largest area is counted first: it usually holds the most
  // samples, and a high count to beat lets the others stop early.
  const Triple seed = LargestTriangle(corners);
  BestTriangle seeded;
  ConsiderTriple(corners, columns, seed, seeded);

  // Workers take contiguous runs of the triples in (a, b, c) order, each
  // starting from the seed: a run skips only triples that cannot beat its
  // best, which is at least the seed, so each run ends with the greatest of
  // the seed and its own triples. The greatest of those, earlier run first
  // on equal counts (its place is earlier), is the greatest of all.
  const std::int64_t triples = static_cast<std::int64_t>(h) * (h - 1) * (h - 2) / 6;
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainWork / std::max<std::int64_t>(columns.n, 1));
  return platform::BestOfChunks(
             triples, grain, seeded,
             [&](std::int64_t first, std::int64_t last, BestTriangle& best) {
               ScanTriples(corners, columns, seed, first, last, best);
             },
             TriangleBeats)
      .choice;
}

double TetrahedronVolume(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const Point3 e1 = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Point3 e2 = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Point3 e3 = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
  const Point3 n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double triple = n[2] * e3[2] + n[1] * e3[1] + n[0] * e3[0];
  return std::fabs(triple * 0.16666666666666666);
}

namespace {

// TetrahedronVolume with the corners taken in index order, as the scan does.
double OrderedVolume(std::span<const Point3> corners, Quadruple q) {
  std::sort(q.begin(), q.end());
  return TetrahedronVolume(corners[q[0]], corners[q[1]], corners[q[2]], corners[q[3]]);
}

bool Distinct(const Quadruple& q) {
  return q[0] != q[1] && q[0] != q[2] && q[0] != q[3] && q[1] != q[2] && q[1] != q[3] && q[2] != q[3];
}

// A large tetrahedron to start from: far corners picked one after another,
// then each corner swapped for the one that grows the volume most. Only its
// volume matters: a high bar lets the scan skip more.
Quadruple SeedQuadruple(std::span<const Point3> corners, const Point3& centre) {
  const auto n = static_cast<int>(corners.size());
  const auto distance2 = [](const Point3& p, const Point3& q) {
    return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
  };
  Quadruple q = {0, 1, 2, 3};
  double far = -1.0;
  for (int i = 0; i < n; ++i)
    if (distance2(corners[i], centre) > far) far = distance2(corners[i], centre), q[0] = i;
  far = -1.0;
  for (int i = 0; i < n; ++i)
    if (distance2(corners[i], corners[q[0]]) > far) far = distance2(corners[i], corners[q[0]]), q[1] = i;
  const Point3& a = corners[q[0]];
  const Point3& b = corners[q[1]];
  const Point3 e = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  far = -1.0;
  for (int i = 0; i < n; ++i) {
    const Point3 f = {corners[i][0] - a[0], corners[i][1] - a[1], corners[i][2] - a[2]};
    const Point3 x = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
    const double area2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    if (area2 > far) far = area2, q[2] = i;
  }
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (int slot = round == 0 ? 3 : 0; slot < 4; ++slot) {
      Quadruple best = q;
      double volume = Distinct(q) ? OrderedVolume(corners, q) : -1.0;
      for (int i = 0; i < n; ++i) {
        Quadruple t = q;
        t[slot] = i;
        if (!Distinct(t)) continue;
        const double v = OrderedVolume(corners, t);
        if (v > volume) volume = v, best = t;
      }
      changed = changed || best != q;
      q = best;
    }
    if (!changed && round > 0) break;
  }
  return q;
}

TetrahedronChoice ScanAllQuadruples(std::span<const Point3> corners) {
  TetrahedronChoice best;
  const auto n = static_cast<int>(corners.size());
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c)
        for (int d = c + 1; d < n; ++d) {
          const double volume = TetrahedronVolume(corners[a], corners[b], corners[c], corners[d]);
          if (volume > best.volume) {
            best.corner = {a, b, c, d};
            best.volume = volume;
            best.found = true;
          }
        }
  return best;
}

// True when the corners, all finite, take at most two values (bit for bit).
// Then no computed volume is positive: with a as the first corner, each of
// e1, e2, e3 is either 0 or one and the same difference E, so n = e1 x e2 has
// a zero factor in every product or is E x E, whose two products in each
// component are the same rounded number; n is 0 (or NaN once a product
// overflows) and so is the volume. A cloud of one repeated spectrum keeps
// every sample as a corner, and the scan would try all of their quadruples.
bool AtMostTwoValues(std::span<const Point3> corners) {
  const auto same = [](const Point3& p, const Point3& q) {
    return std::memcmp(p.data(), q.data(), sizeof(Point3)) == 0;
  };
  const Point3* second = nullptr;
  for (const Point3& p : corners) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    if (same(p, corners[0])) continue;
    if (second == nullptr) {
      second = &p;
    } else if (!same(p, *second)) {
      return false;
    }
  }
  return true;
}

// The corners' mean, or false when it is not a finite number.
bool Centre(std::span<const Point3> corners, Point3& centre) {
  centre = {0.0, 0.0, 0.0};
  for (const Point3& p : corners)
    for (int k = 0; k < 3; ++k) centre[k] += p[k];
  for (double& v : centre) v /= static_cast<double>(corners.size());
  return std::isfinite(centre[0]) && std::isfinite(centre[1]) && std::isfinite(centre[2]);
}

// The seed quadruple as the best to start from; one of volume 0 is no
// choice and is placed after every quadruple.
BestTetrahedron SeededBest(std::span<const Point3> corners, const Point3& centre) {
  const auto n = static_cast<int>(corners.size());
  BestTetrahedron seeded{{}, {n, n, n, n}};
  Quadruple seed = SeedQuadruple(corners, centre);
  std::sort(seed.begin(), seed.end());
  if (Distinct(seed)) {
    const double volume = OrderedVolume(corners, seed);
    if (volume > 0.0) seeded = {{seed, volume, true}, seed};
  }
  return seeded;
}

}  // namespace

// The result is that of the plain scan over all quadruples in (a, b, c, d)
// order with strictly greater replacing: the first quadruple of the largest
// computed volume. The tree search starts from a seed quadruple and skips
// only quadruples whose computed volume its bounds prove below one found.
TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners) {
  const auto n = static_cast<int>(corners.size());
  if (n < 4 || AtMostTwoValues(corners)) return {};
  Point3 centre;
  if (!Centre(corners, centre)) return ScanAllQuadruples(corners);
  BestTetrahedron best;
  if (!SearchTetrahedronTree(corners, SeededBest(corners, centre), best)) return ScanAllQuadruples(corners);
  return best.choice;
}

}  // namespace unmix
