#pragma once

#include <cstdint>
#include <memory>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Samples are the grid pixels of step sampleStep below searchHeight x
// searchWidth, in scan order (lines ascending, columns left to right); a
// sample is bright when its channels' sum of value / maxGrey exceeds
// brightnessThreshold.

// For each pixel of a sample grid (every step-th column of every step-th
// line), the sum over all channels of value / maxGrey, each value divided
// and then added in channel order: the bright-sample test's sums, worked out
// while the cube was read, with what they were worked out for. They belong to
// the values they were taken from: whoever changes those values drops them,
// and the stages that take them are handed them beside the planes.
struct GridBrightness {
  int step = 0;
  std::int64_t width = 0;    // of the image
  std::int64_t perLine = 0;  // grid pixels a grid line
  std::int64_t lines = 0;    // grid lines
  double maxGrey = 0.0;
  int channels = 0;
  LargeArray<double> sums;  // grid line by grid line
};

// The bright-sample test's grid sums, taken line by line while the cube is
// read (ReadCube's line hook) instead of by a second walk over the planes.
// Lines may come from several workers at once; each grid line is its own.
class GridBrightnessBuilder {
 public:
  explicit GridBrightnessBuilder(const UnmixParams& params);
  // Channel `channel` of image line `line`, channels of a line in order.
  void AddLine(std::int64_t line, int channel, const double* values);
  // The sums, for the planes the lines were read into; null when the grid
  // is empty.
  std::unique_ptr<const GridBrightness> Finish();

 private:
  std::unique_ptr<GridBrightness> sums_;
};

// The bright samples as root-scaled spectra: C rows x count columns, entry
// sqrt(value) / maxGrey, one column per bright sample in scan order.
struct BrightSamples {
  PlaneSet matrix;
  std::int64_t count = 0;
};

// Fills `out`. Returns 0, or -1 (with a message) when memory cannot be had.
// `readSums`, when given, are the sums taken while exactly these values were
// read; they stand in for a walk over the planes when their grid is this one.
[[nodiscard]] int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out,
                                       MessageSink& messages, const GridBrightness* readSums = nullptr);

// Only the bright samples 0, step, 2 step, ... of that matrix, the same
// values, channel ch of kept sample j at values[ch * kept + j]; `bright` is
// the count of all bright samples. Returns 0, or -1 (with a message) when
// memory cannot be had.
[[nodiscard]] int CollectEveryStepthBrightSample(const UnmixParams& params, const PlaneSet& channels, int step,
                                                 LargeArray<double>& values, std::int64_t& bright, std::int64_t& kept,
                                                 MessageSink& messages, const GridBrightness* readSums = nullptr);

}  // namespace unmix
