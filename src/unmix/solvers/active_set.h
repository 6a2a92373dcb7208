#pragma once

#include <array>
#include <cstdint>

#include "unmix/driver/unmix_params.h"

namespace unmix {

// The passes shared by the two non-negative methods: fit the active
// components, drop the most negative one, fit again, at most K times a pixel.
//
// A pass over the active set S needs the normal matrix and right-hand side of
// S only. Their entries are sums over the channels whose terms depend on one
// pair of components, never on which others are active, so each is an entry
// of the full K x K matrix G and K-vector h of the pixel, picked out by S:
// the same operands summed in the same order give the same bits.
//
// The factorisation and the two triangular solves are those of
// linear_algebra.h, operation for operation, on small fixed arrays.
class ActiveSetPasses {
 public:
  // Number of pixels handled in one batch by the callers.
  static constexpr int kBatch = 256;

  explicit ActiveSetPasses(int k) : k_(k) {}

  // With a normal matrix that is the same for every pixel: factors it once
  // for each of the 2^K active sets, exactly as a pass would.
  void FixNormalMatrix(const double* g);

  // One pixel's passes from its full G (K x K row-major; ignored once fixed)
  // and h (K). Writes the K abundances to out: the solution for the
  // components still active, 0 for dropped ones, and 0 everywhere when the
  // brightness is below 1e-9 or NaN. The solve messages are printed as they
  // arise. Returns the number of components active at the end.
  int Solve(const double* g, const double* h, double brightness, double* out);

  // The same for the four pixels p ... p+3 of a batch, whose G and h are
  // columns of g[e][.] (null once fixed) and h[i][.]. The first pass, with
  // all K active, runs for the four at once; a pixel it settles (no failed
  // pivot, so no message, and no negative value) is finished with the state
  // that pass leaves, the others go through Solve in pixel order. Writes
  // out[lane * K + comp]; returns what Solve returns for the last pixel.
  int SolveFour(const double (*g)[kBatch], const double (*h)[kBatch], int p, const double* brightness, double* out);

 private:
  using Matrix = std::array<std::array<double, kMaxComponents>, kMaxComponents>;
  using Vector = std::array<double, kMaxComponents>;

  void SolveFactored(int m, const Matrix& l, const Matrix& u, const Vector& b);

  int k_ = 0;
  bool fixed_ = false;
  Matrix g_{}, l_{}, u_{};
  Vector h_{};
  // Kept from pixel to pixel like the solution vectors always were: a failed
  // lower solve leaves z as the previous solve left it, and the upper solve
  // then runs on that.
  Vector z_{}, x_{};
  std::array<Matrix, 1 << kMaxComponents> fixedL_{}, fixedU_{};
};

}  // namespace unmix
