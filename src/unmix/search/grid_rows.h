#pragma once

#include <cstdint>

namespace unmix {

// Steps along one line of the sample grid: every step-th value of a channel
// line, count of them. The common steps get loops of their own, which the
// compiler can vectorise; each element's arithmetic is the same either way.

// sum[i] += row[i * step] / maxGrey (divided first, then added).
void AddScaledGridRow(const double* row, std::int64_t count, int step, double maxGrey, double* sum);

// above[i] |= row[i * step] > limit.
void MarkGridRowAbove(const double* row, std::int64_t count, int step, double limit, unsigned char* above);

}  // namespace unmix
