#pragma once

// Reference for the bright-sample collection.

#include <cmath>
#include <cstdint>
#include <new>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/reference/sample_grid.h"

namespace unmix::reference {

// C rows x count columns, entry sqrt(value) / maxGrey, one column per bright
// sample in scan order.
struct BrightSamples {
  PlaneSet matrix;
  std::int64_t count = 0;
};

// Bright: the sum over channels, in channel order, of value / maxGrey above
// the threshold.
inline bool IsBright(const UnmixParams& params, const PlaneSet& channels, std::int64_t pixel) {
  double sum = 0.0;
  for (int ch = 0; ch < params.channels; ++ch) sum += channels[ch][pixel] / params.maxGrey;
  return sum > params.brightnessThreshold;
}

inline BrightSamples CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels) {
  BrightSamples out;
  reference::ForEachGridPixel(params, [&](int, int, std::int64_t pixel) {
    if (IsBright(params, channels, pixel)) ++out.count;
  });
  out.matrix = AllocPlaneSet(params.channels, out.count);
  if (!out.matrix) throw std::bad_alloc();
  std::int64_t column = 0;
  reference::ForEachGridPixel(params, [&](int, int, std::int64_t pixel) {
    if (!IsBright(params, channels, pixel)) return;
    for (int ch = 0; ch < params.channels; ++ch)
      out.matrix[ch][column] = std::sqrt(channels[ch][pixel]) / params.maxGrey;
    ++column;
  });
  return out;
}

}  // namespace unmix::reference
