#include "unmix/core/plane_set.h"

#include <cassert>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace unmix {
namespace {

// Images from this many pixels on (64 x 64) get the gapped layout.
constexpr std::size_t kLargeRow = 4096;
constexpr std::size_t kRowGap = 8;  // doubles: one cache line between planes

}  // namespace

PlaneSet::PlaneSet(PlaneSet&& other) noexcept
    : rows_(std::exchange(other.rows_, nullptr)),
      rowCount_(std::exchange(other.rowCount_, 0)),
      rowLength_(std::exchange(other.rowLength_, 0)),
      largeBytes_(std::exchange(other.largeBytes_, 0)),
      largeTableBytes_(std::exchange(other.largeTableBytes_, 0)) {}

PlaneSet& PlaneSet::operator=(PlaneSet&& other) noexcept {
  if (this != &other) {
    Release();
    rows_ = std::exchange(other.rows_, nullptr);
    rowCount_ = std::exchange(other.rowCount_, 0);
    rowLength_ = std::exchange(other.rowLength_, 0);
    largeBytes_ = std::exchange(other.largeBytes_, 0);
    largeTableBytes_ = std::exchange(other.largeTableBytes_, 0);
  }
  return *this;
}

PlaneSet::~PlaneSet() { Release(); }

void PlaneSet::Release() {
  if (rows_ == nullptr) return;
  // The block is released through row 0, which is why no row may be re-pointed.
  if (rowCount_ != 0) ReleaseZeroed(rows_[0], largeBytes_);
  ReleaseZeroed(static_cast<void*>(rows_), largeTableBytes_);
  rows_ = nullptr;
  rowCount_ = 0;
  rowLength_ = 0;
  largeBytes_ = 0;
  largeTableBytes_ = 0;
}

PlaneSet AllocPlaneSet(int rows, std::int64_t rowLength) {
  PlaneSet set;
  if (rows < 0 || rowLength < 0) return set;
  const auto rowCount = static_cast<std::size_t>(rows);
  // One table entry even for K = 0, so that an empty table is still a table.
  // A table of many rows (one per sample) is written whole: a large block.
  auto** table =
      static_cast<double**>(AllocateZeroed((rowCount == 0 ? 1 : rowCount) * sizeof(double*), set.largeTableBytes_));
  if (table == nullptr) return set;
  // Owned by the set from here; its rows are null until the block is had.
  set.rows_ = table;
  set.rowCount_ = rows;
  set.rowLength_ = rowLength;
  if (rows != 0) {
    const auto length = static_cast<std::size_t>(rowLength);
    if (length != 0 && rowCount > std::numeric_limits<std::size_t>::max() / sizeof(double) / length) {
      set.Release();
      return set;
    }
    auto* block = static_cast<double*>(AllocateZeroed(rowCount * length * sizeof(double), set.largeBytes_));
    if (block == nullptr) {
      set.Release();
      return set;
    }
    for (std::size_t i = 0; i < rowCount; ++i) table[i] = block + i * length;
  }
  return set;
}

PlaneSet AllocImagePlanes(int rows, std::int64_t pixels) {
  if (rows < 2 || pixels < static_cast<std::int64_t>(kLargeRow)) return AllocPlaneSet(rows, pixels);
  const auto rowCount = static_cast<std::size_t>(rows);
  const auto stride = static_cast<std::size_t>(pixels) + kRowGap;
  if (rowCount > std::numeric_limits<std::size_t>::max() / sizeof(double) / stride) return PlaneSet{};
  const std::size_t bytes = rowCount * stride * sizeof(double);
  auto** table = static_cast<double**>(std::calloc(rowCount, sizeof(double*)));
  if (table == nullptr) return PlaneSet{};
  auto* block = static_cast<double*>(platform::AllocateLargeBlock(bytes));
  if (block == nullptr) {
    std::free(static_cast<void*>(table));
    return AllocPlaneSet(rows, pixels);
  }
  for (std::size_t i = 0; i < rowCount; ++i) table[i] = block + i * stride;
  PlaneSet set;
  set.rows_ = table;
  set.rowCount_ = rows;
  set.rowLength_ = pixels;
  set.largeBytes_ = bytes;
  return set;
}

void FreePlaneSet(int rows, PlaneSet& set) {
  assert(set.rows_ == nullptr || rows == set.rowCount_);
  (void)rows;
  set.Release();
}

std::unique_ptr<int[]> AllocZeroInts(std::int64_t n) {
  if (n < 0) return nullptr;
  return std::unique_ptr<int[]>(new (std::nothrow) int[static_cast<std::size_t>(n == 0 ? 1 : n)]());
}

std::unique_ptr<double[]> AllocZeroDoubles(std::int64_t n) {
  if (n < 0) return nullptr;
  return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<std::size_t>(n == 0 ? 1 : n)]());
}

}  // namespace unmix
