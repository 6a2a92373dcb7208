#pragma once

#include <cassert>
#include <cstdint>

#include "unmix/core/unmix_params.h"

namespace unmix {

// Visits the sample grid in scan order: lines 0, s, 2s, ... below
// searchHeight and, within each, columns 0, s, 2s, ... below searchWidth
// (s = sampleStep). `visit(column, line, pixel)`; pixel indices use the full
// image width as line stride.
template <typename Visit>
void ForEachGridPixel(const UnmixParams& params, Visit&& visit) {
  const int step = params.sampleStep;
  assert(step > 0);  // no option sets it; a zero step would never advance
  for (int line = 0; line < params.searchHeight; line += step) {
    const std::int64_t lineStart = static_cast<std::int64_t>(line) * params.width;
    for (int column = 0; column < params.searchWidth; column += step) visit(column, line, lineStart + column);
  }
}

// How many pixels that grid holds: the most samples a pass over it gives.
inline std::int64_t GridPixelCount(const UnmixParams& params) {
  const std::int64_t step = params.sampleStep;
  if (step <= 0 || params.searchWidth <= 0 || params.searchHeight <= 0) return 0;
  return (params.searchWidth + step - 1) / step * ((params.searchHeight + step - 1) / step);
}

}  // namespace unmix
