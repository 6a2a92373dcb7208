#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "unmix/driver/messages.h"
#include "unmix/search/search_messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

// The bright grid pixels in scan order. Each pixel's sum divides every value
// before adding it, channel by channel from 0, so it rounds the same way
// wherever it is taken; the sums of one grid line run side by side so each
// channel's plane is read in order.
std::vector<std::int64_t> BrightPixels(const UnmixParams& params, const PlaneSet& channels) {
  std::vector<std::int64_t> pixels;
  const int step = params.sampleStep;
  if (step <= 0 || params.searchWidth <= 0) return pixels;  // no grid pixel
  const std::int64_t perLine = (params.searchWidth + step - 1) / step;
  std::vector<double> sums(static_cast<std::size_t>(perLine));
  const double maxGrey = params.maxGrey;  // the same double the int converts to on each use
  for (int line = 0; line < params.searchHeight; line += step) {
    const std::int64_t lineStart = static_cast<std::int64_t>(line) * params.width;
    sums.assign(sums.size(), 0.0);
    for (int ch = 0; ch < params.channels; ++ch) {
      const double* values = channels[ch] + lineStart;
      for (std::int64_t i = 0; i < perLine; ++i) sums[static_cast<std::size_t>(i)] += values[i * step] / maxGrey;
    }
    for (std::int64_t i = 0; i < perLine; ++i)
      if (sums[static_cast<std::size_t>(i)] > params.brightnessThreshold) pixels.push_back(lineStart + i * step);
  }
  return pixels;
}

}  // namespace

int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out) {
  std::vector<std::int64_t> pixels;
  try {
    pixels = BrightPixels(params, channels);
  } catch (const std::bad_alloc&) {
    PrintMessage(kSearchOutOfMemory);
    return -1;
  }
  const auto count = static_cast<std::int64_t>(pixels.size());
  PlaneSet matrix = AllocPlaneSet(params.channels, count);
  if (!matrix) {
    PrintMessage(kSearchOutOfMemory);
    return -1;
  }
  const double maxGrey = params.maxGrey;
  for (int ch = 0; ch < params.channels; ++ch) {
    const double* values = channels[ch];
    double* row = matrix[ch];
    for (std::int64_t j = 0; j < count; ++j) row[j] = std::sqrt(values[pixels[static_cast<std::size_t>(j)]]) / maxGrey;
  }
  out.matrix = std::move(matrix);
  out.count = count;
  return 0;
}

}  // namespace unmix
