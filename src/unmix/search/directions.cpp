#include <cmath>
#include <cstdint>
#include <vector>

#include "unmix/search/shared_steps.h"

namespace unmix {

// One grid line at a time: the band sums and the saturation flags of its
// pixels run side by side, channel plane by channel plane (each pixel still
// adds its channels in order from 0); the pixels are then taken in scan
// order, which keeps the running mean's order of additions.
std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               PlaneSet& directions, double* meanDirection) {
  const int k = params.components;
  const double saturation = params.saturationFraction * params.maxGrey;
  const int step = params.sampleStep;
  const double maxGrey = params.maxGrey;  // the same double the int converts to on each use
  std::int64_t n = 0;
  if (step <= 0 || params.searchWidth <= 0) return 0;  // no grid pixel
  const std::int64_t perLine = (params.searchWidth + step - 1) / step;
  const auto size = static_cast<std::size_t>(perLine);
  std::vector<double> means(static_cast<std::size_t>(k) * size);
  std::vector<unsigned char> saturated(size);
  for (int line = 0; line < params.searchHeight; line += step) {
    const std::int64_t lineStart = static_cast<std::int64_t>(line) * params.width;
    for (int band = 0; band < k; ++band) {
      double* sum = &means[static_cast<std::size_t>(band) * size];
      for (std::int64_t i = 0; i < perLine; ++i) sum[i] = 0.0;
      for (int ch = partition.bounds[band]; ch < partition.bounds[band + 1]; ++ch) {
        const double* values = channels[ch] + lineStart;
        for (std::int64_t i = 0; i < perLine; ++i) sum[i] += values[i * step] / maxGrey;
      }
      const double width = partition.bounds[band + 1] - partition.bounds[band];
      for (std::int64_t i = 0; i < perLine; ++i) sum[i] = sum[i] / width;
    }
    for (std::size_t i = 0; i < size; ++i) saturated[i] = 0;
    for (int ch = 0; ch < params.channels; ++ch) {
      const double* values = channels[ch] + lineStart;
      for (std::int64_t i = 0; i < perLine; ++i) saturated[static_cast<std::size_t>(i)] |= values[i * step] > saturation;
    }
    for (std::int64_t i = 0; i < perLine; ++i) {
      double squares = 0.0;
      for (int band = 0; band < k; ++band) {
        const double m = means[static_cast<std::size_t>(band) * size + static_cast<std::size_t>(i)];
        squares += m * m;
      }
      const double length = std::sqrt(squares);
      if (!(length > params.ignoreThreshold) || saturated[static_cast<std::size_t>(i)] != 0) continue;
      for (int band = 0; band < k; ++band) {
        directions[band][n] = means[static_cast<std::size_t>(band) * size + static_cast<std::size_t>(i)] / length;
        meanDirection[band] += directions[band][n];
      }
      directions[k][n] = static_cast<double>(i * step);
      directions[k + 1][n] = line;
      ++n;
    }
  }
  // With no sample the mean stays zero rather than 0 / 0.
  if (n > 0)
    for (int band = 0; band < k; ++band) meanDirection[band] /= static_cast<double>(n);
  return n;
}

}  // namespace unmix
