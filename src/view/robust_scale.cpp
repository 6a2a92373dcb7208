/*
 * Picks display limits from percentiles instead of the extremes, so that a few outlying values do
 * not flatten the rest, and scales values into those limits.
 */
#include "view/robust_scale.h"

#include <algorithm>
#include <cmath>

namespace view {

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  // For 4 values and p = 0.5, floor(0.5 * 3) = 1 picks the second smallest, without interpolation.
  const auto rank = static_cast<std::size_t>(std::floor(p * static_cast<double>(values.size() - 1)));
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

DisplayRange RobustRange(const std::vector<double>& values) {
  DisplayRange range{Percentile(values, kLowPercentile / 100.0), Percentile(values, kHighPercentile / 100.0)};
  if (!(range.high > range.low)) range.high = range.low + 1.0;
  return range;
}

double ScaleToUnit(double value, DisplayRange range) {
  const double t = (value - range.low) / (range.high - range.low);
  return std::clamp(t, 0.0, 1.0);
}

}  // namespace view
