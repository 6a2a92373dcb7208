/*
 * Turns each usable grid pixel into a unit vector of its band means and sums these vectors into a
 * mean direction. Kept samples are packed into columns 0 to n - 1 of `directions`: the first k
 * rows hold the vector, the next two the pixel's column and line.
 */
#pragma once

// The direction collection as first written, kept as the reference the
// faster one must match bit for bit.

#include <cmath>
#include <cstdint>

#include "unmix/search/sample_grid.h"
#include "unmix/search/band_partition.h"

namespace unmix::oracle {

// The caller must zero the first k entries of meanDirection, since they are added to, and give
// `directions` k + 2 rows with room for each grid pixel.
inline std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               PlaneSet& directions, double* meanDirection) {
  const int k = params.components;
  const double saturation = params.saturationFraction * params.maxGrey;
  std::int64_t n = 0;
  ForEachGridPixel(params, [&](int column, int line, std::int64_t pixel) {
    double means[kMaxComponents] = {};
    for (int band = 0; band < k; ++band) {
      double sum = 0.0;
      for (int ch = partition.bounds[band]; ch < partition.bounds[band + 1]; ++ch)
        sum += channels[ch][pixel] / params.maxGrey;
      means[band] = sum / (partition.bounds[band + 1] - partition.bounds[band]);
    }
    bool saturated = false;
    for (int ch = 0; ch < params.channels; ++ch) saturated = saturated || channels[ch][pixel] > saturation;
    double squares = 0.0;
    for (int band = 0; band < k; ++band) squares += means[band] * means[band];
    const double length = std::sqrt(squares);
    // Written as a negation so that a not-a-number length is dropped too.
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

}  // namespace unmix::oracle
