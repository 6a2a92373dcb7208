#include <cmath>
#include <cstdint>
#include <utility>

#include "unmix/driver/messages.h"
#include "unmix/search/sample_grid.h"
#include "unmix/search/search_messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

// Each value is divided before it is added, so the sum rounds the same way
// wherever it is taken.
bool IsBright(const UnmixParams& params, const PlaneSet& channels, std::int64_t pixel) {
  double sum = 0.0;
  for (int ch = 0; ch < params.channels; ++ch) sum += channels[ch][pixel] / params.maxGrey;
  return sum > params.brightnessThreshold;
}

}  // namespace

int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out) {
  // Two walks (count, then fill) instead of a list of pixels: the test is
  // cheap and the matrix is obtained once at its final size.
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
    ++column;
  });
  out.matrix = std::move(matrix);
  out.count = count;
  return 0;
}

}  // namespace unmix
