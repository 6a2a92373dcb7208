#pragma once

#include <type_traits>

#include "unmix/core/plane_set.h"
#include "unmix/solvers/message_log.h"

namespace unmix {

// Small dense toolkit, all in double precision. The factorisation, the
// pivot test and the triangular solves are templates over the matrix type
// (anything whose elements are reached as t[row][column]: PlaneSets, nested
// arrays, arrays of vector lanes), so every solver runs the same operations
// in the same order and gets the same bits. The rest works in place on
// caller-owned PlaneSets (element [row][column]; column vectors are m x 1
// sets) and allocates nothing. Matrices may be larger than the sizes
// passed; only the leading block is read or written.

// A diagonal element must be strictly above this in magnitude for a
// triangular solve to run.
constexpr double kPivotLimit = 1e-8;

// A pivot may be divided by when it is strictly above kPivotLimit in
// magnitude, NaN failing. `usable` &= that for every diagonal element of the
// leading n x n block: a bool for scalar elements, the lane mask for vector
// ones (hence two strict tests rather than fabs).
template <typename Matrix, typename Mask>
[[gnu::always_inline]] inline void AndDiagonalUsable(int n, const Matrix& t, Mask& usable) {
  for (int i = 0; i < n; ++i) usable &= (t[i][i] > kPivotLimit) | (t[i][i] < -kPivotLimit);
}

template <typename Matrix>
[[gnu::always_inline]] inline bool DiagonalUsable(int n, const Matrix& t) {
  bool usable = true;
  AndDiagonalUsable(n, t, usable);
  return usable;
}

// Doolittle without pivoting: a = l * u; no pivot test here. A zero pivot
// leaves a NaN on the diagonal of l, which the lower solve then refuses.
// Each sum starts at zero and runs m ascending.
template <typename In, typename Out>
[[gnu::always_inline]] inline void DecomposeLU(int n, const In& a, Out& l, Out& u) {
  using Value = std::remove_cvref_t<decltype(u[0][0])>;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j < i) {
        u[i][j] = Value{};
        continue;
      }
      Value sum = Value{};
      for (int m = 0; m < i; ++m) sum += l[i][m] * u[m][j];
      u[i][j] = a[i][j] - sum;
    }
    for (int row = 0; row < n; ++row) {
      if (row < i) {
        l[row][i] = Value{};
        continue;
      }
      Value sum = Value{};
      for (int m = 0; m < i; ++m) sum += l[row][m] * u[m][i];
      // The diagonal is u/u on purpose: exactly 1, or NaN for a zero pivot.
      l[row][i] = (a[row][i] - sum) / u[i][i];
    }
  }
}

// z = l^-1 b and x = u^-1 z for vectors reached as v[i], with no pivot test.
template <typename Matrix, typename In, typename Out>
[[gnu::always_inline]] inline void ForwardSubstitute(int n, const Matrix& l, const In& b, Out&& z) {
  using Value = std::remove_cvref_t<decltype(z[0])>;
  for (int i = 0; i < n; ++i) {
    Value sum = Value{};
    for (int m = 0; m < i; ++m) sum += l[i][m] * z[m];
    z[i] = (b[i] - sum) / l[i][i];
  }
}
template <typename Matrix, typename In, typename Out>
[[gnu::always_inline]] inline void BackSubstitute(int n, const Matrix& u, const In& z, Out&& x) {
  using Value = std::remove_cvref_t<decltype(x[0])>;
  for (int i = n - 1; i >= 0; --i) {
    Value sum = Value{};
    for (int m = n - 1; m > i; --m) sum += u[i][m] * x[m];
    x[i] = (z[i] - sum) / u[i][i];
  }
}

// t[j][i] = a[i][j] for i < rows, j < cols.
void Transpose(int rows, int cols, const PlaneSet& a, PlaneSet& t);
// c (m x p) = a (m x n) * b (n x p); each sum starts at 0, k ascending.
void Multiply(int m, int n, int p, const PlaneSet& a, const PlaneSet& b, PlaneSet& c);
// Solve l * z = b / u * x = z; -1 without touching the result when a
// diagonal element is not usable, else 0.
[[nodiscard]] int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z);
[[nodiscard]] int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x);

// Solves with factors already at hand: a failed lower solve prints kLuErrorY
// and zeroes the first `solutionLength` entries of x; the upper solve runs in
// any case on whatever z holds, and a failure prints kLuErrorX and zeroes
// them again. Callers go on with the (zero) solution.
void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength, MessageSink& messages);
// The same with the messages added to `messages` instead of printed.
void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength, MessageLog& messages);

// Solves a * x = b (n x n): DecomposeLU into l and u, then SolveFactored.
void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                 int solutionLength, MessageSink& messages);

}  // namespace unmix
