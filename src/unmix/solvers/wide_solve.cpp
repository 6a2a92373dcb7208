#include "unmix/solvers/wide_solve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/parallel_pass.h"

namespace unmix {
namespace {

using Matrix = std::array<std::array<double, kWideLargest>, kWideLargest>;
using Vector = std::array<double, kWideLargest>;

// Solves g x = h over the `n` indices in `use` by Gaussian elimination with
// partial pivoting; false when the system is singular.
bool SolveSubset(const Matrix& g, const Vector& h, const std::array<int, kWideLargest>& use, int n, Vector& x) {
  Matrix m{};
  Vector r{};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m[i][j] = g[use[i]][use[j]];
    r[i] = h[use[i]];
  }
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int i = col + 1; i < n; ++i)
      if (std::fabs(m[i][col]) > std::fabs(m[pivot][col])) pivot = i;
    if (!(std::fabs(m[pivot][col]) > 0.0)) return false;
    std::swap(m[pivot], m[col]);
    std::swap(r[pivot], r[col]);
    for (int i = col + 1; i < n; ++i) {
      const double f = m[i][col] / m[col][col];
      for (int j = col; j < n; ++j) m[i][j] -= f * m[col][j];
      r[i] -= f * r[col];
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = r[i];
    for (int j = i + 1; j < n; ++j) sum -= m[i][j] * x[j];
    x[i] = sum / m[i][i];
  }
  return true;
}

// Lawson and Hanson's active set on the normal equations.
void NonNegative(const Matrix& g, const Vector& h, int k, double tolerance, Vector& a) {
  a.fill(0.0);
  std::array<bool, kWideLargest> passive{};
  for (int outer = 0; outer < 3 * k; ++outer) {
    int best = -1;
    double most = tolerance;
    for (int j = 0; j < k; ++j) {
      if (passive[j]) continue;
      double w = h[j];
      for (int l = 0; l < k; ++l) w -= g[j][l] * a[l];
      if (w > most) {
        most = w;
        best = j;
      }
    }
    if (best < 0) return;
    passive[best] = true;
    for (int inner = 0; inner <= k; ++inner) {
      std::array<int, kWideLargest> use{};
      int n = 0;
      for (int j = 0; j < k; ++j)
        if (passive[j]) use[n++] = j;
      Vector z{};
      if (n == 0 || !SolveSubset(g, h, use, n, z)) {
        passive[best] = false;
        return;
      }
      double step = 1.0;
      int hit = -1;  // the component the step brings to zero
      for (int i = 0; i < n; ++i)
        if (z[i] <= 0.0) {
          const double denominator = a[use[i]] - z[i];
          const double t = denominator > 0.0 ? a[use[i]] / denominator : 0.0;
          if (hit < 0 || t < step) {
            step = t;
            hit = use[i];
          }
        }
      if (hit < 0) {
        for (int j = 0; j < k; ++j) a[j] = 0.0;
        for (int i = 0; i < n; ++i) a[use[i]] = z[i];
        break;
      }
      for (int i = 0; i < n; ++i) a[use[i]] += step * (z[i] - a[use[i]]);
      a[hit] = 0.0;
      for (int i = 0; i < n; ++i)
        if (a[use[i]] <= 0.0) {
          a[use[i]] = 0.0;
          passive[use[i]] = false;
        }
    }
  }
}

}  // namespace

std::string WideMethodRefusal(int method, int components) {
  if (method == 0 || method == 3)
    return "the real-time and weighted methods solve 2 to 4 spectra; " + std::to_string(components) +
           " need the least-squares (1) or non-negative (2) method\n";
  return {};
}

void SolveWide(const unmix::PlaneSet& channels, int channelCount, std::int64_t pixels,
               const std::vector<double>& spectra, int k, int method, std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(k), 0.0);
  if (method != 1 && method != 2) return;
  const auto kk = static_cast<std::size_t>(k);
  Matrix g{};
  double largest = 0.0;
  for (int j = 0; j < k; ++j)
    for (int l = 0; l < k; ++l) {
      double sum = 0.0;
      for (int c = 0; c < channelCount; ++c)
        sum += spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] *
               spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(l)];
      g[j][l] = sum;
      largest = std::max(largest, std::fabs(sum));
    }
  std::array<int, kWideLargest> all{};
  for (int j = 0; j < k; ++j) all[j] = j;
  double* to = out.data();
  platform::ParallelPass(pixels, std::int64_t{1} << 12, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t p = first; p < last; ++p) {
      Vector h{};
      double size = 0.0;
      for (int j = 0; j < k; ++j) {
        double sum = 0.0;
        for (int c = 0; c < channelCount; ++c)
          sum += spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] * channels[c][p];
        h[j] = sum;
        size = std::max(size, std::fabs(sum));
      }
      Vector a{};
      if (method == 1) {
        if (!SolveSubset(g, h, all, k, a)) a.fill(0.0);
      } else {
        NonNegative(g, h, k, 1e-12 * std::max(size, largest), a);
      }
      for (int j = 0; j < k; ++j) to[p * k + j] = a[j];
    }
  });
}

}  // namespace unmix
