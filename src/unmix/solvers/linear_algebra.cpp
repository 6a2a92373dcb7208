#include "unmix/solvers/linear_algebra.h"

#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Column 0 of an m x 1 set as a vector for the substitutions.
struct Column {
  const PlaneSet& set;
  double& operator[](int i) const { return set[i][0]; }
};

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

int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z) {
  if (!DiagonalUsable(n, l)) return -1;
  ForwardSubstitute(n, l, Column{b}, Column{z});
  return 0;
}

int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x) {
  if (!DiagonalUsable(n, u)) return -1;
  BackSubstitute(n, u, Column{z}, Column{x});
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
                   int solutionLength, MessageSink& messages) {
  MessageLog log;
  SolveFactored(n, l, u, b, z, x, solutionLength, log);
  log.Print(messages);
}

void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                 int solutionLength, MessageSink& messages) {
  DecomposeLU(n, a, l, u);
  SolveFactored(n, l, u, b, z, x, solutionLength, messages);
}

}  // namespace unmix
