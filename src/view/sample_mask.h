#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "view/annotations.h"
#include "view/raw_files.h"

namespace view {

// Tolvaran's thresholds for the samples its search leaves out.
constexpr double kBrightnessThreshold = 0.1;  // summed value / maxGrey must be above it
constexpr double kSaturationFraction = 0.9;   // of maxGrey; a channel above it saturates

// kDarkOverLevel: used by Tolvaran's test, yet at most its threshold above
// the cube's own dark level (see MarkDarkOverLevel).
enum class SampleClass : std::uint8_t { kUsed = 0, kDark = 1, kSaturated = 2, kDarkOverLevel = 3 };

// Every pixel as Tolvaran's thresholds judge it: saturated when any channel
// is strictly above 0.9 x maxGrey; otherwise dark when the sum over all
// channels of value / maxGrey (each value divided first, added in channel
// order) is not above 0.1. The search's own direction test uses band means
// of the band partition it finds during the run, which no file records, so
// the brightness test of its sampling stands in for it.
std::vector<SampleClass> ClassifySamples(const RawImage& cube, int maxGrey);

// Per pixel the sum over all channels of value / maxGrey, as the test adds it.
std::vector<double> SummedBrightness(const RawImage& cube, int maxGrey);

// The cube's own dark level in the same sum: its 0.5th percentile over the
// pixels, where a detector offset puts the background. Tolvaran's test
// measures from 0, so with an offset of more than 0.1 x maxGrey / channels
// it finds no dark pixel at all.
double DarkLevel(const std::vector<double>& brightness);

// Used pixels whose brightness is not more than the test's threshold above
// `level` become kDarkOverLevel; the other classes stay.
void MarkDarkOverLevel(std::vector<SampleClass>& classes, const std::vector<double>& brightness, double level);

// The classes by Tolvaran's test as a picture: dark pixels blue, those dark
// over the cube's dark level but used by the test sky blue, saturated ones
// vermillion, the others grey by their brightness; legend with counts, the
// dark level and the scale bar when known below.
cv::Mat MaskPicture(const RawImage& cube, const std::vector<SampleClass>& classes, int maxGrey,
                    const ScaleBar& bar = {});

}  // namespace view
