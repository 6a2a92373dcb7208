#include "unmix/search/hull_choice.h"

#include <algorithm>
#include <atomic>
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

// The pair after (a, b) in (a, b) order, a < b < n.
void NextPair(int& a, int& b, int n) {
  if (++b == n) {
    ++a;
    b = a + 1;
  }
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

constexpr double kSixth = 0.16666666666666666;

// What the bounds below need: the corners in columns, their centre g and
// each one's offset to it, R and L rounded up, and the slacks.
struct CornerCloud {
  std::vector<double> xs, ys, zs;
  std::vector<Point3> toCentre;
  Point3 centre = {0.0, 0.0, 0.0};
  double r = 0.0;
  double span = 0.0;
  double pairSlack = 0.0;
  double tinySlack = 0.0;
};

// False when a corner, the centre or L^3 is not a finite number: the bounds
// would mean nothing, and the plain scan takes over.
bool MeasureCloud(std::span<const Point3> corners, CornerCloud& cloud) {
  const auto n = static_cast<int>(corners.size());
  Point3 centre = {0.0, 0.0, 0.0};
  for (const Point3& p : corners) {
    for (const double v : p)
      if (!std::isfinite(v)) return false;
    for (int k = 0; k < 3; ++k) centre[k] += p[k];
  }
  for (double& v : centre) v /= n;
  if (!std::isfinite(centre[0]) || !std::isfinite(centre[1]) || !std::isfinite(centre[2])) return false;
  cloud.centre = centre;
  cloud.xs.resize(static_cast<std::size_t>(n));
  cloud.ys.resize(cloud.xs.size());
  cloud.zs.resize(cloud.xs.size());
  cloud.toCentre.resize(cloud.xs.size());
  double radius = 0.0;
  for (int i = 0; i < n; ++i) {
    const Point3& p = corners[i];
    cloud.xs[i] = p[0], cloud.ys[i] = p[1], cloud.zs[i] = p[2];
    cloud.toCentre[i] = {centre[0] - p[0], centre[1] - p[1], centre[2] - p[2]};
    const Point3& t = cloud.toCentre[i];
    radius = std::max(radius, std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]));
  }
  cloud.r = radius * (1.0 + std::ldexp(1.0, -40));
  cloud.span = 2.0 * cloud.r;
  if (!std::isfinite(cloud.span * cloud.span * cloud.span)) return false;
  cloud.pairSlack = std::ldexp(cloud.span * cloud.span * cloud.span, -40);
  cloud.tinySlack = std::ldexp((1.0 + cloud.span) * (1.0 + cloud.span), -500);
  return true;
}

// Bounds. g is any point (the corners' mean), R >= every |p - g| and
// L = 2R >= every |p - q|; u = 2^-53. TetrahedronVolume computes
// e1 = fl(b - a), e2, e3 (each within u of the exact difference), the normal
// n = fl(e1 x e2) and t = fl(n . e3), and returns |fl(t / 6)|.
//  Triangle: with n the very double vector the scan computes,
//   |t| <= |n . e3| + 3u |n||e3|, |n . e3| <= |n . (d - a)| + u |n| L and
//   n . (d - a) = n . (d - g) + n . (g - a), so
//   |t| <= |n| R + |n . (g - a)| + 5u |n| L. Computing |n| and n . (g - a)
//   adds at most 5u |n| L more; the slack 2^-46 |n| L (128u |n| L) and a
//   final factor 1 + 2^-46 cover these and the bound's own roundings.
//  Pair: e1 x e2 is perpendicular to e1, and n is within 8u L^2 of it, so for
//   any d, |n . (d - a)| <= |n| w + 8u L^3 with w the distance from d to the
//   line through a along e1, w <= R + delta (delta: distance from g to that
//   line). |n| <= |e1| (R + delta) + 12u L^2 for the same reason applied to c.
//   So |t| <= |e1| (R + delta)^2 + 60u L^3, computed with the slack 2^-40 L^3
//   and the factor 1 + 2^-40 (delta itself is within a few u (R + delta)).
//  Underflow: below the normal range a product is off by up to 2^-1075,
//   not by a share of itself, and a square root makes that up to 2^-537:
//   |e1|, |n|, delta or R can come out far too small. That happens only
//   where the quantity is below about 2^-500, and then every volume the
//   bound covers is below 2^-500 (1 + L)^2, which each bound adds. Clouds
//   of ordinary size lose nothing by it.
// A bound that is not a number (a repeated corner gives |e1| = 0) skips
// nothing; corners that are not finite go to the plain scan.

// The pair bound on the volume of every quadruple (a, b, c, d).
double PairBound(const CornerCloud& cloud, int a, const Point3& e1) {
  const Point3& ga = cloud.toCentre[a];
  const double length = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  const double cx = e1[1] * ga[2] - e1[2] * ga[1], cy = e1[2] * ga[0] - e1[0] * ga[2],
               cz = e1[0] * ga[1] - e1[1] * ga[0];
  const double delta = std::sqrt(cx * cx + cy * cy + cz * cz) / length;
  const double w = (cloud.r + delta) * (1.0 + std::ldexp(1.0, -40));
  return (length * w * w + cloud.pairSlack) * (1.0 + std::ldexp(1.0, -40)) * kSixth + cloud.tinySlack;
}

// The quadruples (a, b, c, d) for every d after c, unless the triangle bound
// is below the best; e1 = b - a.
void ScanTriangle(const CornerCloud& cloud, int a, int b, int c, const Point3& e1, BestTetrahedron& best,
                  std::int64_t& work) {
  const auto n = static_cast<int>(cloud.xs.size());
  const double* xs = cloud.xs.data();
  const double* ys = cloud.ys.data();
  const double* zs = cloud.zs.data();
  const Point3& ga = cloud.toCentre[a];
  const double e2x = xs[c] - xs[a], e2y = ys[c] - ys[a], e2z = zs[c] - zs[a];
  const double n0 = e1[1] * e2z - e1[2] * e2y;
  const double n1 = e1[2] * e2x - e1[0] * e2z;
  const double n2 = e1[0] * e2y - e1[1] * e2x;
  const double length = std::sqrt(n0 * n0 + n1 * n1 + n2 * n2);
  const double offset = std::fabs(n0 * ga[0] + n1 * ga[1] + n2 * ga[2]);
  const double bound =
      (length * cloud.r + offset + std::ldexp(length * cloud.span, -46)) * (1.0 + std::ldexp(1.0, -46)) * kSixth +
      cloud.tinySlack;
  ++work;
  if (bound < best.choice.volume) return;
  work += n - c;
  // Same operations and order as TetrahedronVolume for each d.
  for (int d = c + 1; d < n; ++d) {
    const double e3x = xs[d] - xs[a], e3y = ys[d] - ys[a], e3z = zs[d] - zs[a];
    const double triple = n2 * e3z + n1 * e3y + n0 * e3x;
    const double volume = std::fabs(triple * kSixth);
    if (volume > best.choice.volume || (volume == best.choice.volume && Quadruple{a, b, c, d} < best.place)) {
      if (!(volume > 0.0)) continue;
      best.choice.corner = {a, b, c, d};
      best.choice.volume = volume;
      best.choice.found = true;
      best.place = best.choice.corner;
    }
  }
}

// The pairs (a, b) of ranks [first, last) in (a, b) order, each with all its
// c and d, unless the pair bound is below the best. Gives up (false) once
// the work of all runs passes `budget`.
bool ScanPairs(const CornerCloud& cloud, std::int64_t first, std::int64_t last, BestTetrahedron& best,
               std::atomic<std::int64_t>& work, std::int64_t budget) {
  const auto n = static_cast<int>(cloud.xs.size());
  int a = 0;
  std::int64_t rank = first;
  while (rank >= n - 1 - a) rank -= n - 1 - a, ++a;
  int b = a + 1 + static_cast<int>(rank);
  for (std::int64_t pair = first; pair < last; ++pair, NextPair(a, b, n)) {
    const Point3 e1 = {cloud.xs[b] - cloud.xs[a], cloud.ys[b] - cloud.ys[a], cloud.zs[b] - cloud.zs[a]};
    if (PairBound(cloud, a, e1) < best.choice.volume) continue;
    std::int64_t done = 0;
    for (int c = b + 1; c < n; ++c) ScanTriangle(cloud, a, b, c, e1, best, done);
    if (work.fetch_add(done) + done > budget) return false;
  }
  return true;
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
// computed volume. Both searches below start from a seed quadruple, evaluate
// TetrahedronVolume's own arithmetic and skip a quadruple only when a bound
// proves its computed volume below one found; a quadruple of equal volume
// replaces the best only when it comes earlier in scan order.
//
// First the pairs (a, b) in order, each bounded by the sphere around the
// cloud, then each triangle by its plane; workers take contiguous runs of
// the pairs, each from the seed, and the greatest of the runs, the earlier
// place on equal volumes, is the scan's. Where that passes its budget (thin
// clouds), the tree search goes on from the best the runs found, which is a
// quadruple's own volume and place, so the result is the same.
// The budget: round clouds of a few hundred corners finish well within it;
// thin ones, where the sphere around the cloud bounds nothing, leave it to
// the tree.
TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners, std::int64_t scanBudget) {
  const auto n = static_cast<int>(corners.size());
  if (n < 4 || AtMostTwoValues(corners)) return {};
  CornerCloud cloud;
  if (!MeasureCloud(corners, cloud)) return ScanAllQuadruples(corners);
  const BestTetrahedron seeded = SeededBest(corners, cloud.centre);
  const std::int64_t pairs = std::int64_t{n} * (n - 1) / 2;
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainWork / (std::int64_t{n} * n));
  std::atomic<std::int64_t> work{0};
  std::atomic<bool> complete{true};
  const BestTetrahedron scanned = platform::BestOfChunks(
      pairs, grain, seeded,
      [&](std::int64_t first, std::int64_t last, BestTetrahedron& best) {
        if (!ScanPairs(cloud, first, last, best, work, scanBudget)) complete = false;
      },
      TetrahedronBeats);
  if (complete) return scanned.choice;
  BestTetrahedron best;
  if (!SearchTetrahedronTree(corners, scanned, best)) return ScanAllQuadruples(corners);
  return best.choice;
}

}  // namespace unmix
