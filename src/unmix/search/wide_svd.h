#pragma once

#include <cstdint>

namespace unmix {

// The singular values of a k x n float matrix with many more columns than
// rows (the component count's root-scaled samples), bit for bit what
// cv::SVD::compute(NO_UV) gives.
//
// OpenCV hands the matrix to LAPACK's sgesdd as an n x k column-major one,
// which first takes its Householder QR (unblocked sgeqr2 up to 128 columns)
// and then decomposes the k x k triangle R. In the QR every reflector's
// products with the later columns are k independent sequential sums over the
// n samples; here they run side by side in vector lanes, each lane in the
// reference BLAS's order, over the samples stored in blocks of eight
// columns, and only R goes to sgesdd. A matrix that leaves the common path (values LAPACK would
// rescale or snrm2 would not sum plainly, a vanishing norm, zeros that slarf
// trims, a product of 0 that sger skips) gives false, and so does every
// matrix when this process's LAPACK does not give the same values on a probe.
class WideSvd {
 public:
  static constexpr int kMaxRows = 128;
  static constexpr std::int64_t kMinColumns = 256;

  // samples: n x stride floats, entry (r, j) of the matrix (row r < k of its
  // column j, the rows from k to stride - 1 zeros) at Place(n, j, r); they are
  // overwritten. values: k floats, descending. False, with samples changed,
  // when the caller must ask OpenCV instead.
  static bool SingularValues(float* samples, std::int64_t n, int k, std::int64_t stride, float* values);

  // Where entry (r, j) goes: the rows in blocks of eight, each block the n
  // columns one after the other with its eight rows side by side, so that a
  // block's pass over the columns reads only its own memory.
  static std::int64_t Place(std::int64_t n, std::int64_t j, int r);

  // The stride SingularValues wants for k rows: k rounded up to whole vectors.
  static std::int64_t StrideFor(int k);

  // Whether the replica gives OpenCV's values for k rows in this process.
  static bool MatchesLibrary(int k);
};

}  // namespace unmix
