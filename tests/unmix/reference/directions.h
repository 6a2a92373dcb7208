#pragma once

// Reference for the direction collection, one grid pixel at a time.

#include <array>
#include <cmath>
#include <cstdint>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/reference/sample_grid.h"

namespace unmix::reference {

// Fills rows 0 ... K-1 of `directions` with the unit band-mean vectors of
// the kept samples (brighter than ignoreThreshold, no channel above the
// saturation level), row K with their column and row K+1 with their line;
// adds them into `meanDirection` (K values, zero on entry) and divides by
// the count, which it returns.
inline std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels,
                                      const std::array<int, kMaxComponents + 1>& bounds, PlaneSet& directions,
                                      double* meanDirection) {
  const int k = params.components;
  const double saturation = params.saturationFraction * params.maxGrey;
  std::int64_t n = 0;
  reference::ForEachGridPixel(params, [&](int column, int line, std::int64_t pixel) {
    double means[kMaxComponents] = {};
    for (int band = 0; band < k; ++band) {
      double sum = 0.0;
      for (int ch = bounds[band]; ch < bounds[band + 1]; ++ch) sum += channels[ch][pixel] / params.maxGrey;
      means[band] = sum / (bounds[band + 1] - bounds[band]);
    }
    bool saturated = false;
    for (int ch = 0; ch < params.channels; ++ch) saturated = saturated || channels[ch][pixel] > saturation;
    double squares = 0.0;
    for (int band = 0; band < k; ++band) squares += means[band] * means[band];
    const double length = std::sqrt(squares);
    if (!(length > params.ignoreThreshold) || saturated) return;
    for (int band = 0; band < k; ++band) {
      directions[band][n] = means[band] / length;
      meanDirection[band] += directions[band][n];
    }
    directions[k][n] = column;
    directions[k + 1][n] = line;
    ++n;
  });
  // With no sample the mean stays zero rather than 0 / 0.
  if (n > 0)
    for (int band = 0; band < k; ++band) meanDirection[band] /= static_cast<double>(n);
  return n;
}

}  // namespace unmix::reference
