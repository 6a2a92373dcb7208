#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "unmix/core/large_array.h"

namespace unmix {

// The magnitudes of a row's values that decide whether its matrix stays on
// the common path of the decomposition below.
struct RowRange {
  float largest = 0.0f;  // of |x|; infinite when a value is not finite
  float smallestNonZero = std::numeric_limits<float>::infinity();
};
RowRange RangeOf(const float* row, std::int64_t count);
// The range of two pieces of one row.
RowRange Merge(const RowRange& a, const RowRange& b);

// The smallest singular value of wide float matrices of 2 to 4 rows, bit for
// bit what cv::SVD::compute(NO_UV) gives, several matrices at a time.
//
// OpenCV hands such a matrix to LAPACK's sgesdd, which for many more columns
// than rows first takes a Householder QR of the transposed matrix and then
// decomposes the small triangle R. The QR is a long chain of sequential float
// sums per matrix, so it is latency bound; here it runs in the reference
// BLAS's order for kLanes matrices side by side, one per vector lane, and
// only the small R goes to LAPACK. A matrix whose reduction leaves the common
// path (a zero column, a vanishing norm, values far outside the usual range)
// is decomposed by OpenCV itself, and so is every matrix when this process's
// LAPACK does not give what the replica gives on a probe matrix.
class TallSvd {
 public:
  static constexpr int kLanes = 8;
  // Below this many columns OpenCV may use its own Jacobi method instead.
  static constexpr int kMinColumns = 256;

  TallSvd(int rows, int columns);

  // rows[l * rows() + r] points to row r of matrix l (columns() floats each);
  // writes each matrix's smallest singular value to smallest[l]. count is at
  // most kLanes. ranges, when given, holds RangeOf of each row in the same
  // places; rows shared by many matrices need not be measured again.
  void SmallestSingular(const float* const* rows, int count, float* smallest, const RowRange* ranges = nullptr);

  // Whether the side-by-side reduction is in use in this process.
  static bool ReplicaMatchesLibrary();

  // Matrices decomposed by OpenCV although the reduction was in use.
  int Fallbacks() const { return fallbacks_; }

 private:
  struct Unchecked {};
  TallSvd(int rows, int columns, Unchecked);
  float Library(const float* const* rowsOfOne);
  float* LaneData();
  int rows_;
  int columns_;
  bool replica_;
  int fallbacks_ = 0;
  LargeArray<float> lanes_;  // the transposed matrices, interleaved
};

}  // namespace unmix
