#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "view/raw_files.h"

namespace view {

// Tolvaran's thresholds for the samples its search leaves out.
constexpr double kBrightnessThreshold = 0.1;  // summed value / maxGrey must be above it
constexpr double kSaturationFraction = 0.9;   // of maxGrey; a channel above it saturates

enum class SampleClass : std::uint8_t { kUsed = 0, kDark = 1, kSaturated = 2 };

// Every pixel as Tolvaran's thresholds judge it: saturated when any channel
// is strictly above 0.9 x maxGrey; otherwise dark when the sum over all
// channels of value / maxGrey (each value divided first, added in channel
// order) is not above 0.1. The search's own direction test uses band means
// of the band partition it finds during the run, which no file records, so
// the brightness test of its sampling stands in for it.
std::vector<SampleClass> ClassifySamples(const RawImage& cube, int maxGrey);

// The classes as a picture: dark pixels blue, saturated ones vermillion,
// the others grey by their brightness; legend with counts below.
cv::Mat MaskPicture(const RawImage& cube, const std::vector<SampleClass>& classes, int maxGrey);

}  // namespace view
