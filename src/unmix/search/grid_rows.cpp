/*
 * Folds one channel's grid values into per-pixel buffers that the caller has initialised, so one
 * call per channel builds up a line's sums or flags.
 */
#include "unmix/search/grid_rows.h"

#include "platform/target_clones.h"

namespace unmix {

UNMIX_TARGET_CLONES("avx2", "default")
void AddScaledGridRow(const double* row, std::int64_t count, int step, double maxGrey, double* sum) {
  if (step == 2) {
    for (std::int64_t i = 0; i < count; ++i) sum[i] += row[2 * i] / maxGrey;
  } else if (step == 1) {
    for (std::int64_t i = 0; i < count; ++i) sum[i] += row[i] / maxGrey;
  } else {
    // With step 3 and count 4 this reads row[0], row[3], row[6] and row[9], so the row must reach
    // index (count - 1) * step.
    for (std::int64_t i = 0; i < count; ++i) sum[i] += row[i * step] / maxGrey;
  }
}

UNMIX_TARGET_CLONES("avx2", "default")
void MarkGridRowAbove(const double* row, std::int64_t count, int step, double limit, unsigned char* above) {
  if (step == 2) {
    // ORing the 0 or 1 keeps a flag set by an earlier channel; a NaN sets none.
    for (std::int64_t i = 0; i < count; ++i) above[i] |= row[2 * i] > limit;
  } else if (step == 1) {
    for (std::int64_t i = 0; i < count; ++i) above[i] |= row[i] > limit;
  } else {
    for (std::int64_t i = 0; i < count; ++i) above[i] |= row[i * step] > limit;
  }
}

}  // namespace unmix
