/*
 * Reduces a pixel table to one brightness cut-off. Parallel workers average each pixel's channels
 * over contiguous bands and store the length of the resulting vector at that pixel's own index, so
 * they share the array without locking. Afterwards a high quantile of the lengths and the length
 * expected from channel noise each give a candidate, and the larger is returned.
 */
#include "unmix/refine/auto_threshold.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/core/large_array.h"

namespace unmix {
namespace {

constexpr double kOfBrightest = 0.15;  // of the brightness the top pixels reach
constexpr double kTopQuantile = 0.99;  // those pixels: the brightest 1 %
constexpr double kAboveNoise = 3.0;
constexpr std::int64_t kPiece = 2048;  // pixels a worker takes at a time

// Reorders `values`.
double Quantile(const LargeArray<double>& values, double q) {
  // Truncation picks a lower rank: 1000 values at 0.99 give 989.01, so index 989. The array must
  // not be empty, or size() - 1 wraps around.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

double AutoThreshold(const PixelTable& table, int components, int maxGrey, const std::vector<double>& noise) {
  if (table.pixels <= 0 || components < 1 || table.channels < components || maxGrey <= 0 ||
      noise.size() != static_cast<std::size_t>(table.channels))
    return 0.0;
  const LargeArray<double> lengths(static_cast<std::size_t>(table.pixels));
  std::vector<int> bounds(static_cast<std::size_t>(components) + 1);
  // Integer division spreads the remainder: 10 channels in 3 bands give bounds 0, 3, 6, 10. With
  // at least as many channels as components, no band is empty and no width is zero.
  for (int b = 0; b <= components; ++b) bounds[static_cast<std::size_t>(b)] = b * table.channels / components;
  platform::ParallelPieces(table.pixels, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
    for (std::int64_t p = begin; p < end; ++p) {
      const double* row = table.Row(p);
      double squares = 0.0;
      for (int b = 0; b < components; ++b) {
        double sum = 0.0;
        for (int c = bounds[static_cast<std::size_t>(b)]; c < bounds[static_cast<std::size_t>(b) + 1]; ++c)
          sum += row[c];
        const double mean =
            sum / maxGrey / (bounds[static_cast<std::size_t>(b) + 1] - bounds[static_cast<std::size_t>(b)]);
        squares += mean * mean;
      }
      lengths[static_cast<std::size_t>(p)] = std::sqrt(squares);
    }
  });
  const double top = Quantile(lengths, kTopQuantile);
  // The length noise alone gives: each band mean's variance is the mean of
  // its channels' variances over the band's width.
  double noiseSquares = 0.0;
  for (int b = 0; b < components; ++b) {
    const int first = bounds[static_cast<std::size_t>(b)], end = bounds[static_cast<std::size_t>(b) + 1];
    double variance = 0.0;
    for (int c = first; c < end; ++c)
      variance += noise[static_cast<std::size_t>(c)] * noise[static_cast<std::size_t>(c)];
    const double width = end - first;
    // Four channels of deviation 2 sum to 16, and 16 / 16 leaves a variance of 1 before grey
    // scaling.
    noiseSquares += variance / (width * width) / (static_cast<double>(maxGrey) * maxGrey);
  }
  return std::max(kOfBrightest * top, kAboveNoise * std::sqrt(noiseSquares));
}

}  // namespace unmix
