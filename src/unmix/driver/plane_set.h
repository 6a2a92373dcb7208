#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace unmix {

// K rows of N doubles: a table of K row pointers into one zero-filled block,
// row i beginning at element i * N. Element [row][column]. Move-only; the
// block and the table are released together when the set is released or
// destroyed, so no code may re-point a row.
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
  friend void FreePlaneSet(int rows, PlaneSet& set);
  void Release();

  double** rows_ = nullptr;
  int rowCount_ = 0;
  std::int64_t rowLength_ = 0;
};

// A new zero-filled set of `rows` x `rowLength`; an empty (false) set when
// the table or the block cannot be obtained or the size overflows. For
// rows == 0 the set holds an empty table and no block.
[[nodiscard]] PlaneSet AllocPlaneSet(int rows, std::int64_t rowLength);

// Releases the block (when rows != 0) and then the table; `rows` must be the
// count the set was obtained with. The set is empty afterwards.
void FreePlaneSet(int rows, PlaneSet& set);

// n zero values, or null when they cannot be obtained (n < 0 included).
[[nodiscard]] std::unique_ptr<int[]> AllocZeroInts(std::int64_t n);
[[nodiscard]] std::unique_ptr<double[]> AllocZeroDoubles(std::int64_t n);

}  // namespace unmix
