/*
 * Gathers the bright grid pixels into a matrix with one row per channel and one column per pixel.
 * CollectBrightSamples scans the grid twice with the same IsBright test, first to size the matrix
 * and then to fill it, so both scans must accept the same pixels.
 */
#pragma once

// The bright-sample collection as first written, kept as the reference the
// faster one must match bit for bit.

#include <cmath>
#include <cstdint>
#include <utility>

#include "unmix/core/messages.h"
#include "unmix/search/sample_grid.h"
#include "unmix/core/messages.h"
#include "unmix/search/bright_samples.h"

namespace unmix::oracle {

// The threshold applies to the sum over channels, not their mean: three channels at half of
// maxGrey give 1.5.
inline bool IsBright(const UnmixParams& params, const PlaneSet& channels, std::int64_t pixel) {
  double sum = 0.0;
  for (int ch = 0; ch < params.channels; ++ch) sum += channels[ch][pixel] / params.maxGrey;
  return sum > params.brightnessThreshold;
}

inline int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out) {
  std::int64_t count = 0;
  ForEachGridPixel(params, [&](int, int, std::int64_t pixel) {
    if (IsBright(params, channels, pixel)) ++count;
  });
  PlaneSet matrix = AllocPlaneSet(params.channels, count);
  if (!matrix) {
    PrintMessage(kSearchOutOfMemory);
    return -1;
  }
  std::int64_t column = 0;
  ForEachGridPixel(params, [&](int, int, std::int64_t pixel) {
    if (!IsBright(params, channels, pixel)) return;
    for (int ch = 0; ch < params.channels; ++ch) matrix[ch][column] = std::sqrt(channels[ch][pixel]) / params.maxGrey;
    // Advances only for accepted pixels, which keeps the columns dense.
    ++column;
  });
  out.matrix = std::move(matrix);
  out.count = count;
  return 0;
}

}  // namespace unmix::oracle
