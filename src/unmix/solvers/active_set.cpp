#include "unmix/solvers/active_set.h"

#include <cstddef>

#include "unmix/solvers/linear_algebra.h"

namespace unmix {
namespace {

// The components of `mask` in ascending order; returns their count.
int ActiveColumns(int k, unsigned mask, std::array<int, kMaxComponents>& columns) {
  int m = 0;
  for (int comp = 0; comp < k; ++comp) {
    if ((mask >> comp) & 1u) columns[static_cast<std::size_t>(m++)] = comp;
  }
  return m;
}

}  // namespace

bool ActiveSetPasses::Init(int k) {
  k_ = k;
  fixed_ = false;
  g_ = AllocPlaneSet(k, k);
  h_ = AllocPlaneSet(k, 1);
  l_ = AllocPlaneSet(k, k);
  u_ = AllocPlaneSet(k, k);
  z_ = AllocPlaneSet(k, 1);
  x_ = AllocPlaneSet(k, 1);
  return g_ && h_ && l_ && u_ && z_ && x_;
}

bool ActiveSetPasses::FixNormalMatrix(const double* g) {
  std::array<int, kMaxComponents> columns{};
  for (unsigned mask = 1; mask < (1u << k_); ++mask) {
    const int m = ActiveColumns(k_, mask, columns);
    for (int r = 0; r < m; ++r) {
      for (int s = 0; s < m; ++s) g_[r][s] = g[columns[static_cast<std::size_t>(r)] * k_ + columns[static_cast<std::size_t>(s)]];
    }
    PlaneSet& l = fixedL_[mask];
    PlaneSet& u = fixedU_[mask];
    l = AllocPlaneSet(k_, k_);
    u = AllocPlaneSet(k_, k_);
    if (!l || !u) return false;
    DecomposeLU(m, g_, l, u);
  }
  fixed_ = true;
  return true;
}

int ActiveSetPasses::Solve(const double* g, const double* h, double brightness, double* out) {
  std::array<int, kMaxComponents> columns{};
  unsigned mask = (1u << k_) - 1u;
  int m = 0;
  while (true) {
    m = ActiveColumns(k_, mask, columns);
    if (m == 0) break;
    for (int r = 0; r < m; ++r) h_[r][0] = h[columns[static_cast<std::size_t>(r)]];
    if (fixed_) {
      SolveFactored(m, fixedL_[mask], fixedU_[mask], h_, z_, x_, k_);
    } else {
      for (int r = 0; r < m; ++r) {
        const double* row = g + columns[static_cast<std::size_t>(r)] * k_;
        for (int s = 0; s < m; ++s) g_[r][s] = row[columns[static_cast<std::size_t>(s)]];
      }
      SolveSystem(m, g_, h_, l_, u_, z_, x_, k_);
    }
    // Strictly smaller: the first of equal minima is dropped, and 0 never is.
    double lowest = 0.0;
    int marked = -1;
    for (int r = 0; r < m; ++r) {
      if (x_[r][0] < lowest) {
        lowest = x_[r][0];
        marked = columns[static_cast<std::size_t>(r)];
      }
    }
    if (marked < 0) break;
    mask &= ~(1u << marked);
  }

  const bool dark = !(brightness >= 1e-9);
  int r = 0;
  for (int comp = 0; comp < k_; ++comp) {
    double value = 0.0;
    if ((mask >> comp) & 1u) value = x_[r++][0];
    out[comp] = dark ? 0.0 : value;
  }
  return m;
}

}  // namespace unmix
