/*
 * Refines abundances in place, one component's row at a time, so later components are fitted
 * against rows already updated in the same pass.
 */
#include "unmix/refine/sweep.h"

#include <algorithm>

#include "platform/target_clones.h"

namespace unmix {

UNMIX_TARGET_CLONES("avx2", "default")
void SweepPixels(const double* __restrict h, const double* __restrict g, int k, std::int64_t m, double* __restrict a,
                 std::int64_t stride, double* __restrict fitted) {
  for (int j = 0; j < k; ++j) {
    const double diagonal = g[j * k + j];
    // The negated test also skips a NaN diagonal; row j then keeps its values.
    if (!(diagonal > 0.0)) continue;
    for (std::int64_t p = 0; p < m; ++p) fitted[p] = 0.0;
    for (int l = 0; l < k; ++l) {
      const double glj = g[l * k + j];
      const double* al = a + l * stride;
      for (std::int64_t p = 0; p < m; ++p) fitted[p] += al[p] * glj;
    }
    double* aj = a + j * stride;
    const double* hj = h + j * m;
    // With a 1, h 2, fitted 6 and diagonal 2, the sum is -1 and 0 is stored; NaN also becomes 0,
    // as std::max keeps its first argument.
    for (std::int64_t p = 0; p < m; ++p) aj[p] = std::max(0.0, aj[p] + (hj[p] - fitted[p]) / diagonal);
  }
}

}  // namespace unmix
