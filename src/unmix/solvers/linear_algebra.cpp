#include "unmix/solvers/linear_algebra.h"

#include <cmath>

#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Written as a negated strict test so that NaN counts as a failing pivot.
bool DiagonalUsable(int n, const PlaneSet& t) {
  for (int i = 0; i < n; ++i) {
    if (!(std::fabs(t[i][i]) > kPivotLimit)) return false;
  }
  return true;
}

void ZeroSolution(PlaneSet& x, int solutionLength) {
  for (int i = 0; i < solutionLength; ++i) x[i][0] = 0.0;
}

}  // namespace

void Transpose(int rows, int cols, const PlaneSet& a, PlaneSet& t) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) t[j][i] = a[i][j];
  }
}

void Multiply(int m, int n, int p, const PlaneSet& a, const PlaneSet& b, PlaneSet& c) {
  for (int i = 0; i < m; ++i) {
    const double* aRow = a[i];
    double* cRow = c[i];
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += aRow[k] * b[k][j];
      cRow[j] = sum;
    }
  }
}

void DecomposeLU(int n, const PlaneSet& a, PlaneSet& l, PlaneSet& u) {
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
      // The diagonal is u/u on purpose: exactly 1, or NaN for a zero pivot.
      l[row][i] = (a[row][i] - sum) / u[i][i];
    }
  }
}

int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z) {
  if (!DiagonalUsable(n, l)) return -1;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int m = 0; m < i; ++m) sum += l[i][m] * z[m][0];
    z[i][0] = (b[i][0] - sum) / l[i][i];
  }
  return 0;
}

int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x) {
  if (!DiagonalUsable(n, u)) return -1;
  for (int i = n - 1; i >= 0; --i) {
    double sum = 0.0;
    for (int m = n - 1; m > i; --m) sum += u[i][m] * x[m][0];
    x[i][0] = (z[i][0] - sum) / u[i][i];
  }
  return 0;
}

void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength, MessageLog& messages) {
  if (SolveLower(n, l, b, z) != 0) {
    messages.Add(kLuErrorY);
    ZeroSolution(x, solutionLength);
  }
  // Runs even after a failed lower solve, on whatever z still holds: both
  // messages for a zero pivot, only the second for a tiny non-zero one.
  if (SolveUpper(n, u, z, x) != 0) {
    messages.Add(kLuErrorX);
    ZeroSolution(x, solutionLength);
  }
}

void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength) {
  MessageLog messages;
  SolveFactored(n, l, u, b, z, x, solutionLength, messages);
  messages.Print();
}

void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                 int solutionLength) {
  DecomposeLU(n, a, l, u);
  SolveFactored(n, l, u, b, z, x, solutionLength);
}

}  // namespace unmix
