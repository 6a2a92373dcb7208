#pragma once

#include "unmix/core/plane_set.h"
#include "unmix/solvers/message_log.h"

namespace unmix {

// Small dense toolkit over PlaneSets (element [row][column]); column vectors
// are m x 1 sets. Works in place on caller-owned matrices, allocates nothing,
// all in double precision. Matrices may be larger than the sizes passed;
// only the leading block is read or written.

// A diagonal element must be strictly above this in magnitude for a
// triangular solve to run.
constexpr double kPivotLimit = 1e-8;

// t[j][i] = a[i][j] for i < rows, j < cols.
void Transpose(int rows, int cols, const PlaneSet& a, PlaneSet& t);
// c (m x p) = a (m x n) * b (n x p); each sum starts at 0, k ascending.
void Multiply(int m, int n, int p, const PlaneSet& a, const PlaneSet& b, PlaneSet& c);
// Doolittle without pivoting: a = l * u; no pivot test here. A zero pivot
// leaves a NaN on the diagonal of l, which the lower solve then refuses.
void DecomposeLU(int n, const PlaneSet& a, PlaneSet& l, PlaneSet& u);
// Solve l * z = b / u * x = z; -1 without touching the result when a
// diagonal element is not strictly above kPivotLimit in magnitude (NaN
// fails), else 0.
[[nodiscard]] int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z);
[[nodiscard]] int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x);

// Solves with factors already at hand: a failed lower solve prints kLuErrorY
// and zeroes the first `solutionLength` entries of x; the upper solve runs in
// any case on whatever z holds, and a failure prints kLuErrorX and zeroes
// them again. Callers go on with the (zero) solution.
void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength);
// The same with the messages added to `messages` instead of printed.
void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                   int solutionLength, MessageLog& messages);

// Solves a * x = b (n x n): DecomposeLU into l and u, then SolveFactored.
void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                 int solutionLength);

}  // namespace unmix
