#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "unmix/core/large_array.h"

namespace unmix {

// K rows of N doubles: a table of K row pointers into one zero-filled block,
// row i beginning at element i * N. Element [row][column]. Move-only; the
// block and the table are released together when the set is released or
// destroyed, so no code may re-point a row.
//
// Image planes from AllocImagePlanes are the exception to the layout: see
// there.
class PlaneSet {
 public:
  PlaneSet() = default;
  PlaneSet(const PlaneSet&) = delete;
  PlaneSet& operator=(const PlaneSet&) = delete;
  PlaneSet(PlaneSet&& other) noexcept;
  PlaneSet& operator=(PlaneSet&& other) noexcept;
  ~PlaneSet();

  double* operator[](std::int64_t row) const { return rows_[row]; }
  // The row table itself, for code that takes a table of line references.
  double* const* Rows() const { return rows_; }
  int RowCount() const { return rowCount_; }
  std::int64_t RowLength() const { return rowLength_; }
  // False for a set that was never obtained or could not be obtained.
  explicit operator bool() const { return rows_ != nullptr; }

 private:
  friend PlaneSet AllocPlaneSet(int rows, std::int64_t rowLength);
  friend PlaneSet AllocImagePlanes(int rows, std::int64_t pixels);
  friend void FreePlaneSet(int rows, PlaneSet& set);
  void Release();

  double** rows_ = nullptr;
  int rowCount_ = 0;
  std::int64_t rowLength_ = 0;
  std::size_t largeBytes_ = 0;       // a large block's size; 0 for one from calloc
  std::size_t largeTableBytes_ = 0;  // the same for the table
};

// A new zero-filled set of `rows` x `rowLength`; an empty (false) set when
// the table or the block cannot be obtained or the size overflows. For
// rows == 0 the set holds an empty table and no block.
[[nodiscard]] PlaneSet AllocPlaneSet(int rows, std::int64_t rowLength);

// The same for planes of a whole image that are written in full (the cube,
// its smoothed copy, the abundances). Each row starts one cache line further
// on than i * pixels, because planes a power of two apart all fall into the
// same cache sets when a pixel's channels are read together, and the block
// sits on huge pages (fewer page faults and TLB misses). Code reaches rows
// only through the table, so the gap is never seen. Small images, or a
// system without such blocks, get AllocPlaneSet's layout.
[[nodiscard]] PlaneSet AllocImagePlanes(int rows, std::int64_t pixels);

// Releases the block (when rows != 0) and then the table; `rows` must be the
// count the set was obtained with. The set is empty afterwards.
void FreePlaneSet(int rows, PlaneSet& set);

// n zero values, or null when they cannot be obtained (n < 0 included).
[[nodiscard]] std::unique_ptr<int[]> AllocZeroInts(std::int64_t n);
[[nodiscard]] std::unique_ptr<double[]> AllocZeroDoubles(std::int64_t n);

}  // namespace unmix
