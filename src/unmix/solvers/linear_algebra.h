#pragma once

#include "unmix/driver/plane_set.h"

namespace unmix {

// Small dense toolkit over PlaneSets (element [row][column]); column vectors
// are m x 1 sets. Works in place on caller-owned matrices, allocates nothing.

// t[j][i] = a[i][j] for i < rows, j < cols.
void Transpose(int rows, int cols, const PlaneSet& a, PlaneSet& t);
// c (m x p) = a (m x n) * b (n x p); each sum starts at 0, k ascending.
void Multiply(int m, int n, int p, const PlaneSet& a, const PlaneSet& b, PlaneSet& c);
// Doolittle without pivoting: a = l * u; no pivot test here.
void DecomposeLU(int n, const PlaneSet& a, PlaneSet& l, PlaneSet& u);
// Solve l * z = b / u * x = z; -1 without touching the result when a
// diagonal element is not strictly above 1e-8 in magnitude (NaN fails).
int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z);
int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x);

// Solves a * x = b (n x n) through the three steps above. A failed lower
// solve prints the sol_Y message and zeroes the first `solutionLength`
// entries of x; the upper solve runs in any case, and a failure prints the
// sol_X message and zeroes them again.
void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                 int solutionLength);

}  // namespace unmix
