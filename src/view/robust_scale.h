#pragma once

#include <vector>

namespace view {

// The p-quantile (0 <= p <= 1) by the lower nearest rank: the value at sorted
// position floor(p * (n - 1)). 0 for no values.
double Percentile(std::vector<double> values, double p);

// A display range that ignores the extreme few pixels; `high` is always
// above `low` so that scaling never divides by zero.
struct DisplayRange {
  double low;
  double high;
};

constexpr double kLowPercentile = 0.5;    // in percent
constexpr double kHighPercentile = 99.5;  // in percent

// low = the 0.5th percentile, high = the 99.5th; high = low + 1 when they meet.
DisplayRange RobustRange(const std::vector<double>& values);

// `value` mapped linearly from the range to 0 ... 1, clipped at both ends.
double ScaleToUnit(double value, DisplayRange range);

}  // namespace view
