#include "unmix/solvers/active_set.h"

#include <cmath>
#include <cstddef>

#include "unmix/driver/messages.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {
namespace {

using Matrix = std::array<std::array<double, kMaxComponents>, kMaxComponents>;
using Vector = std::array<double, kMaxComponents>;

// The components of `mask` in ascending order; returns their count.
int ActiveColumns(int k, unsigned mask, std::array<int, kMaxComponents>& columns) {
  int m = 0;
  for (int comp = 0; comp < k; ++comp) {
    if ((mask >> comp) & 1u) columns[static_cast<std::size_t>(m++)] = comp;
  }
  return m;
}

// DecomposeLU of linear_algebra.cpp on arrays.
void Decompose(int n, const Matrix& a, Matrix& l, Matrix& u) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j < i) {
        u[i][j] = 0.0;
        continue;
      }
      double sum = 0.0;
      for (int m = 0; m < i; ++m) sum += l[i][m] * u[m][j];
      u[i][j] = a[i][j] - sum;
    }
    for (int row = 0; row < n; ++row) {
      if (row < i) {
        l[row][i] = 0.0;
        continue;
      }
      double sum = 0.0;
      for (int m = 0; m < i; ++m) sum += l[row][m] * u[m][i];
      l[row][i] = (a[row][i] - sum) / u[i][i];
    }
  }
}

// Negated strict test, so that NaN counts as a failing pivot.
bool DiagonalUsable(int n, const Matrix& t) {
  for (int i = 0; i < n; ++i) {
    if (!(std::fabs(t[i][i]) > kPivotLimit)) return false;
  }
  return true;
}

}  // namespace

void ActiveSetPasses::FixNormalMatrix(const double* g) {
  std::array<int, kMaxComponents> columns{};
  for (unsigned mask = 1; mask < (1u << k_); ++mask) {
    const int m = ActiveColumns(k_, mask, columns);
    for (int r = 0; r < m; ++r) {
      for (int s = 0; s < m; ++s) g_[r][s] = g[columns[static_cast<std::size_t>(r)] * k_ + columns[static_cast<std::size_t>(s)]];
    }
    Decompose(m, g_, fixedL_[mask], fixedU_[mask]);
  }
  fixed_ = true;
}

// SolveFactored of linear_algebra.cpp: a failed lower solve prints its
// message and zeroes the K solution values, the upper solve runs on whatever
// z holds, and a failed one prints and zeroes again.
void ActiveSetPasses::SolveFactored(int m, const Matrix& l, const Matrix& u, const Vector& b) {
  if (DiagonalUsable(m, l)) {
    for (int i = 0; i < m; ++i) {
      double sum = 0.0;
      for (int j = 0; j < i; ++j) sum += l[i][j] * z_[j];
      z_[i] = (b[i] - sum) / l[i][i];
    }
  } else {
    PrintMessage(kLuErrorY);
    for (int i = 0; i < k_; ++i) x_[i] = 0.0;
  }
  if (DiagonalUsable(m, u)) {
    for (int i = m - 1; i >= 0; --i) {
      double sum = 0.0;
      for (int j = m - 1; j > i; --j) sum += u[i][j] * x_[j];
      x_[i] = (z_[i] - sum) / u[i][i];
    }
  } else {
    PrintMessage(kLuErrorX);
    for (int i = 0; i < k_; ++i) x_[i] = 0.0;
  }
}

int ActiveSetPasses::Solve(const double* g, const double* h, double brightness, double* out) {
  std::array<int, kMaxComponents> columns{};
  unsigned mask = (1u << k_) - 1u;
  int m = 0;
  while (true) {
    m = ActiveColumns(k_, mask, columns);
    if (m == 0) break;
    for (int r = 0; r < m; ++r) h_[r] = h[columns[static_cast<std::size_t>(r)]];
    if (fixed_) {
      SolveFactored(m, fixedL_[mask], fixedU_[mask], h_);
    } else {
      for (int r = 0; r < m; ++r) {
        const double* row = g + columns[static_cast<std::size_t>(r)] * k_;
        for (int s = 0; s < m; ++s) g_[r][s] = row[columns[static_cast<std::size_t>(s)]];
      }
      Decompose(m, g_, l_, u_);
      SolveFactored(m, l_, u_, h_);
    }
    // Strictly smaller: the first of equal minima is dropped, and 0 never is.
    double lowest = 0.0;
    int marked = -1;
    for (int r = 0; r < m; ++r) {
      if (x_[r] < lowest) {
        lowest = x_[r];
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
    if ((mask >> comp) & 1u) value = x_[r++];
    out[comp] = dark ? 0.0 : value;
  }
  return m;
}

}  // namespace unmix
