#include "unmix/search/tetrahedron_tree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/parallel_pass.h"

// Bounded search for the largest tetrahedron.
//
// The corners are first mapped by a matrix M that makes their covariance the
// identity (p -> M (p - g)): volumes only scale by |det M|, but a thin or flat
// cloud becomes round, so that balls bound its pieces well. A tree of balls
// over the mapped corners then lets sets of quadruples, four nodes at a time,
// be bounded at once; a set whose bound is below a volume already found
// cannot hold the choice and is skipped. Every volume compared is
// TetrahedronVolume's own, on the original corners taken in index order.
//
// Bound of four nodes A, B, C, D (centres g, radii r; any four points a, b,
// c, d in them, in any order, have the same exact |det| up to sign):
// X = b - a = X0 + dX with X0 = gB - gA and |dX| <= sX = rA + rB, the same for
// Y (C) and Z (D). det(X, Y, Z) expands into
//   det(X0, Y0, Z0)
//   + dX . (Y0 x Z0) + dY . (Z0 x X0) + dZ . (X0 x Y0)         (first order)
//   + three terms such as det(dX, dY, Z0), each <= sX sY |Z0|   (second)
//   + det(dX, dY, dZ) <= sX sY sZ                               (third).
// The first order is (b - gB) . N1 + (c - gC) . N2 + (d - gD) . N3
// - (a - gA) . (N1 + N2 + N3), so it is at most
// rB |N1| + rC |N2| + rD |N3| + rA |N1 + N2 + N3|; the rounding of X0 and of
// the N's is below a few u (|X0| + sX)(|Y0| + sY)(|Z0| + sZ), which the bound
// adds 2^-40 times, with a factor 1 + 2^-40 for its own sums.
// The radii hold the exact mapped points: each is the computed distance to
// the centre, plus the error of the computed mapped point (eps below), both
// rounded up. The exact volume of the original points is the mapped |det|
// over 6 |det M|; det M (triangular) is the product of its diagonal, taken
// 2^-40 smaller. The computed volume differs from the exact one by less
// than 10 u D^3 (D >= every distance between corners), for which 2^-40 D^3 is
// added, and by at most 2^-1074 per product below the normal range, for
// which 2^-1000 (1 + D) is added. So no quadruple of a set skipped has a
// computed volume as large as its bound, which is below a volume found:
// a skipped quadruple can neither be the choice nor tie with it.
namespace unmix {
namespace {

constexpr double kSixth = 0.16666666666666666;
// Corners in a leaf of the tree: single corners bound best, since their
// balls are only as large as the rounding.
constexpr int kLeafSize = 1;
// Sets of quadruples handed to the workers.
constexpr std::size_t kTasks = 256;

const double kSlack = std::ldexp(1.0, -40);
const double kTiny = std::ldexp(1.0, -1000);

double Length(const Point3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Point3 Minus(const Point3& p, const Point3& q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }

Point3 Cross(const Point3& e1, const Point3& e2) {
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

struct Node {
  Point3 centre = {0.0, 0.0, 0.0};
  double radius = 0.0;
  int begin = 0;  // into the tree's order
  int end = 0;
  int left = -1;  // children, -1 for a leaf
  int right = -1;
};

struct Tree {
  std::vector<Node> nodes;   // the root first; children after their parent
  std::vector<int> order;    // corner indices, each node's contiguous
  double detLow = 1.0;       // <= |det M|
  double volumeSlack = 0.0;  // the computed volume's own rounding
};

// M with M C M^T = I for the covariance C (slightly raised, so that it has a
// factor), lower triangular: the inverse of C's Cholesky factor. False when
// that cannot be had in finite numbers.
bool WhiteningMatrix(std::span<const Point3> corners, const Point3& centre, double (&m)[3][3]) {
  double c[3][3] = {};
  for (const Point3& p : corners) {
    const Point3 d = Minus(p, centre);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) c[i][j] += d[i] * d[j];
  }
  const double raise = (c[0][0] + c[1][1] + c[2][2]) * std::ldexp(1.0, -50) + std::ldexp(1.0, -900);
  for (int i = 0; i < 3; ++i) c[i][i] += raise;
  double l[3][3] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = c[i][j];
      for (int t = 0; t < j; ++t) s -= l[i][t] * l[j][t];
      if (i == j) {
        if (!(s > 0.0)) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  m[0][0] = 1.0 / l[0][0];
  m[1][1] = 1.0 / l[1][1];
  m[2][2] = 1.0 / l[2][2];
  m[1][0] = -l[1][0] * m[0][0] / l[1][1];
  m[2][1] = -l[2][1] * m[1][1] / l[2][2];
  m[2][0] = -(l[2][0] * m[0][0] + l[2][1] * m[1][0]) / l[2][2];
  m[0][1] = m[0][2] = m[1][2] = 0.0;
  for (const auto& row : m)
    for (const double v : row)
      if (!std::isfinite(v)) return false;
  return true;
}

// The mapped corners and eps >= the distance of each from its exact value
// M (p - g): the difference errs by u |p - g| and the product by 3u, both
// within 2^-48 sum |M||p - g|.
bool MapCorners(std::span<const Point3> corners, const Point3& centre, const double (&m)[3][3],
                std::vector<Point3>& mapped, double& eps) {
  mapped.resize(corners.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Point3 d = Minus(corners[i], centre);
    Point3& q = mapped[i];
    double size = 0.0;
    for (int r = 0; r < 3; ++r) {
      q[r] = (m[r][0] * d[0] + m[r][1] * d[1]) + m[r][2] * d[2];
      size += (std::fabs(m[r][0]) * std::fabs(d[0]) + std::fabs(m[r][1]) * std::fabs(d[1])) +
              std::fabs(m[r][2]) * std::fabs(d[2]);
      if (!std::isfinite(q[r])) return false;
    }
    worst = std::max(worst, size);
  }
  eps = std::ldexp(worst, -48) * (1.0 + kSlack) + kTiny;
  return std::isfinite(eps);
}

// Splits the node at `at` along its box's longest side, at the median, until
// leaves are small.
void Split(Tree& tree, const std::vector<Point3>& mapped, double eps, int at) {
  Node node = tree.nodes[static_cast<std::size_t>(at)];
  Point3 low = mapped[static_cast<std::size_t>(tree.order[static_cast<std::size_t>(node.begin)])];
  Point3 high = low;
  for (int i = node.begin; i < node.end; ++i) {
    const Point3& q = mapped[static_cast<std::size_t>(tree.order[static_cast<std::size_t>(i)])];
    for (int k = 0; k < 3; ++k) low[k] = std::min(low[k], q[k]), high[k] = std::max(high[k], q[k]);
  }
  for (int k = 0; k < 3; ++k) node.centre[k] = 0.5 * low[k] + 0.5 * high[k];
  double farthest = 0.0;
  for (int i = node.begin; i < node.end; ++i)
    farthest =
        std::max(farthest,
                 Length(Minus(mapped[static_cast<std::size_t>(tree.order[static_cast<std::size_t>(i)])], node.centre)));
  node.radius = (farthest * (1.0 + kSlack) + eps) * (1.0 + kSlack) + kTiny;
  if (node.end - node.begin > kLeafSize) {
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (high[k] - low[k] > high[axis] - low[axis]) axis = k;
    const int middle = node.begin + (node.end - node.begin) / 2;
    auto* first = tree.order.data();
    std::nth_element(first + node.begin, first + middle, first + node.end, [&](int a, int b) {
      const double qa = mapped[static_cast<std::size_t>(a)][axis];
      const double qb = mapped[static_cast<std::size_t>(b)][axis];
      return qa < qb || (qa == qb && a < b);
    });
    node.left = static_cast<int>(tree.nodes.size());
    tree.nodes.push_back({{}, 0.0, node.begin, middle, -1, -1});
    node.right = static_cast<int>(tree.nodes.size());
    tree.nodes.push_back({{}, 0.0, middle, node.end, -1, -1});
  }
  tree.nodes[static_cast<std::size_t>(at)] = node;
  if (node.left >= 0) {
    Split(tree, mapped, eps, node.left);
    Split(tree, mapped, eps, node.right);
  }
}

// False when a corner is not finite.
bool BuildTree(std::span<const Point3> corners, Tree& tree) {
  const auto n = static_cast<int>(corners.size());
  Point3 centre = {0.0, 0.0, 0.0};
  for (const Point3& p : corners) {
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(p[k])) return false;
      centre[k] += p[k];
    }
  }
  for (double& v : centre) v /= n;
  if (!std::isfinite(centre[0]) || !std::isfinite(centre[1]) || !std::isfinite(centre[2])) return false;
  double radius = 0.0;
  for (const Point3& p : corners) radius = std::max(radius, Length(Minus(p, centre)));
  const double span = 2.0 * radius * (1.0 + kSlack) + kTiny;
  tree.volumeSlack = kSlack * span * span * span + kTiny * (1.0 + span);

  // Without a usable map the corners are used as they are (M = I).
  double m[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  std::vector<Point3> mapped;
  double eps = 0.0;
  bool whitened = WhiteningMatrix(corners, centre, m) && MapCorners(corners, centre, m, mapped, eps);
  if (whitened) {
    tree.detLow = m[0][0] * m[1][1] * m[2][2] * (1.0 - kSlack);
    whitened = std::isfinite(tree.detLow) && tree.detLow > 0.0;
  }
  if (!whitened) {
    const double identity[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    if (!MapCorners(corners, centre, identity, mapped, eps)) return false;
    tree.detLow = 1.0;
  }
  tree.order.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) tree.order[static_cast<std::size_t>(i)] = i;
  tree.nodes.reserve(static_cast<std::size_t>(2 * (n / kLeafSize + 1) * 2));
  tree.nodes.push_back({{}, 0.0, 0, n, -1, -1});
  Split(tree, mapped, eps, 0);
  return true;
}

// Four node indices, ascending; a node may appear up to four times.
using NodeQuad = std::array<int, 4>;

// The bound above on every computed volume of the quadruples of distinct
// corners the four nodes hold.
double QuadBound(const Tree& tree, const NodeQuad& q) {
  const Node& a = tree.nodes[static_cast<std::size_t>(q[0])];
  const Node& b = tree.nodes[static_cast<std::size_t>(q[1])];
  const Node& c = tree.nodes[static_cast<std::size_t>(q[2])];
  const Node& d = tree.nodes[static_cast<std::size_t>(q[3])];
  const Point3 x0 = Minus(b.centre, a.centre);
  const Point3 y0 = Minus(c.centre, a.centre);
  const Point3 z0 = Minus(d.centre, a.centre);
  const Point3 n1 = Cross(y0, z0);
  const Point3 n2 = Cross(z0, x0);
  const Point3 n3 = Cross(x0, y0);
  const Point3 sum = {n1[0] + n2[0] + n3[0], n1[1] + n2[1] + n3[1], n1[2] + n2[2] + n3[2]};
  const double det0 = std::fabs(x0[0] * n1[0] + x0[1] * n1[1] + x0[2] * n1[2]);
  const double lx = Length(x0), ly = Length(y0), lz = Length(z0);
  const double sx = a.radius + b.radius, sy = a.radius + c.radius, sz = a.radius + d.radius;
  const double first = a.radius * Length(sum) + b.radius * Length(n1) + c.radius * Length(n2) + d.radius * Length(n3);
  const double second = sx * sy * lz + sx * ly * sz + lx * sy * sz;
  const double bound = det0 + first + second + sx * sy * sz;
  const double size = (lx + sx) * (ly + sy) * (lz + sz);
  const double mapped = bound * (1.0 + kSlack) + kSlack * size + kTiny;
  return mapped / tree.detLow * kSixth * (1.0 + kSlack) + tree.volumeSlack;
}

struct Task {
  NodeQuad nodes;
  double bound;
};

// The sets of quadruples a set splits into when its widest inner node is
// split (both children take each of its places in turn), the largest bound
// first; none when all four nodes are leaves.
struct Parts {
  std::array<Task, 5> task;
  int count = 0;
};

Parts Children(const Tree& tree, const NodeQuad& q) {
  int widest = -1;
  for (const int id : q) {
    const Node& node = tree.nodes[static_cast<std::size_t>(id)];
    if (node.left >= 0 && (widest < 0 || node.radius > tree.nodes[static_cast<std::size_t>(widest)].radius))
      widest = id;
  }
  Parts children;
  if (widest < 0) return children;
  const Node& node = tree.nodes[static_cast<std::size_t>(widest)];
  const int copies = static_cast<int>(std::count(q.begin(), q.end(), widest));
  const int leftSize =
      tree.nodes[static_cast<std::size_t>(node.left)].end - tree.nodes[static_cast<std::size_t>(node.left)].begin;
  const int rightSize =
      tree.nodes[static_cast<std::size_t>(node.right)].end - tree.nodes[static_cast<std::size_t>(node.right)].begin;
  for (int inLeft = 0; inLeft <= copies; ++inLeft) {
    if (inLeft > leftSize || copies - inLeft > rightSize) continue;
    NodeQuad child = q;
    int placed = 0;
    for (int& id : child)
      if (id == widest) id = placed++ < inLeft ? node.left : node.right;
    std::sort(child.begin(), child.end());
    children.task[static_cast<std::size_t>(children.count++)] = {child, QuadBound(tree, child)};
  }
  // At most five, the largest bound first.
  for (int i = 1; i < children.count; ++i)
    for (int j = i; j > 0 && children.task[static_cast<std::size_t>(j)].bound >
                                 children.task[static_cast<std::size_t>(j - 1)].bound;
         --j)
      std::swap(children.task[static_cast<std::size_t>(j)], children.task[static_cast<std::size_t>(j - 1)]);
  return children;
}

class TreeSearch {
 public:
  TreeSearch(const Tree& tree, std::span<const Point3> corners, std::atomic<double>& shared, BestTetrahedron& best)
      : tree_(tree), corners_(corners), shared_(shared), best_(best) {}

  // Depth first, the set of the largest bound first, so that a large volume
  // comes early and raises the floor.
  void Visit(const Task& task) {
    // Every quadruple of the set has a computed volume at most its bound
    // (see the top of this file), and the floor is the volume of one that
    // was evaluated: strictly below it, none can be the choice or tie it.
    if (task.bound < Floor()) return;
    const Parts children = Children(tree_, task.nodes);
    if (children.count == 0) {
      ScanLeaves(task.nodes);
      return;
    }
    for (int i = 0; i < children.count; ++i) Visit(children.task[static_cast<std::size_t>(i)]);
  }

 private:
  double Floor() const { return std::max(best_.choice.volume, shared_.load(std::memory_order_relaxed)); }

  // Every quadruple of distinct corners of four leaves, each once: where a
  // leaf repeats, its corners are taken in ascending positions.
  void ScanLeaves(const NodeQuad& q) {
    const Node* leaf[4];
    for (int k = 0; k < 4; ++k) leaf[k] = &tree_.nodes[static_cast<std::size_t>(q[k])];
    const int* order = tree_.order.data();
    for (int i0 = leaf[0]->begin; i0 < leaf[0]->end; ++i0)
      for (int i1 = q[1] == q[0] ? i0 + 1 : leaf[1]->begin; i1 < leaf[1]->end; ++i1)
        for (int i2 = q[2] == q[1] ? i1 + 1 : leaf[2]->begin; i2 < leaf[2]->end; ++i2)
          for (int i3 = q[3] == q[2] ? i2 + 1 : leaf[3]->begin; i3 < leaf[3]->end; ++i3)
            Consider({order[i0], order[i1], order[i2], order[i3]});
  }

  void Consider(Quadruple corner) {
    std::sort(corner.begin(), corner.end());
    const double volume =
        TetrahedronVolume(corners_[static_cast<std::size_t>(corner[0])], corners_[static_cast<std::size_t>(corner[1])],
                          corners_[static_cast<std::size_t>(corner[2])], corners_[static_cast<std::size_t>(corner[3])]);
    const BestTetrahedron candidate{{corner, volume, true}, corner};
    if (!(volume > 0.0) || !TetrahedronBeats(candidate, best_)) return;
    best_ = candidate;
    for (double seen = shared_.load(); volume > seen && !shared_.compare_exchange_weak(seen, volume);) {
    }
  }

  const Tree& tree_;
  std::span<const Point3> corners_;
  std::atomic<double>& shared_;
  BestTetrahedron& best_;
};

}  // namespace

bool TetrahedronBeats(const BestTetrahedron& later, const BestTetrahedron& kept) {
  return later.choice.found && (later.choice.volume > kept.choice.volume ||
                                (later.choice.volume == kept.choice.volume && later.place < kept.place));
}

bool SearchTetrahedronTree(std::span<const Point3> corners, const BestTetrahedron& start, BestTetrahedron& best) {
  Tree tree;
  if (!BuildTree(corners, tree)) return false;

  // The sets of the largest bounds are split until there are enough to
  // share out; each worker takes them in turn from the start, and all share
  // the largest volume found, which only ever skips what cannot win. The
  // greatest of their results, the earlier place on equal volumes, is the
  // scan's choice, whichever worker found what.
  const NodeQuad root = {0, 0, 0, 0};
  std::vector<Task> tasks = {{root, QuadBound(tree, root)}};
  for (bool split = true; split && tasks.size() < kTasks;) {
    split = false;
    std::sort(tasks.begin(), tasks.end(), [](const Task& x, const Task& y) { return x.bound > y.bound; });
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Parts children = Children(tree, tasks[i].nodes);
      if (children.count == 0) continue;
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
      for (int c = 0; c < children.count; ++c)
        if (!(children.task[static_cast<std::size_t>(c)].bound < start.choice.volume))
          tasks.push_back(children.task[static_cast<std::size_t>(c)]);
      split = true;
      break;
    }
  }
  std::sort(tasks.begin(), tasks.end(), [](const Task& x, const Task& y) { return x.bound > y.bound; });

  std::atomic<double> shared{start.choice.volume};
  std::vector<BestTetrahedron> results(tasks.size(), start);
  platform::ParallelPieces(static_cast<std::int64_t>(tasks.size()), 1,
                           [&](std::int64_t at, std::int64_t, std::int64_t) {
                             BestTetrahedron& result = results[static_cast<std::size_t>(at)];
                             TreeSearch search(tree, corners, shared, result);
                             search.Visit(tasks[static_cast<std::size_t>(at)]);
                           });
  best = start;
  for (const BestTetrahedron& result : results)
    if (TetrahedronBeats(result, best)) best = result;
  return true;
}

}  // namespace unmix
