#pragma once

#include <array>

namespace unmix {

constexpr int kMaxComponents = 4;
// The library's solve of known spectra takes up to this many (least squares
// and non-negative only above kMaxComponents); the program never does.
constexpr int kWideLargest = 8;

// The run's parameter record: one per run, filled by the command line (or the
// library's options) and read-only after it: every stage takes it const,
// and what the stages find (regions, the real-time method's bands) goes into
// records of their own.
// Fields in their declared order; defaults come from SetDefaults.
// Pixel index = line * width + column, computed in 64 bits.
struct UnmixParams {
  int channels;            // -c
  int inputChannels;       // channel count of the cube, the same as `channels`
  int components;          // -n; below 2 asks for the estimate
  int width;               // -x
  int height;              // -y
  int maxGrey;             // -m
  int searchWidth;         // columns scanned by the count and the search
  int searchHeight;        // lines scanned by the count and the search
  double gaussianSize;     // -g; smoothing runs when > 0
  int spectralFilterSize;  // -f; smoothing runs when > 2
  int weightThreshold;     // weighted method: a sample at or below gets weight 0
  int method;              // -u; 0 real-time, 1 least squares, 2 non-negative, 3 weighted; others none
  int blockSize;
  int sampleStep;
  int bandSampleStep;
  double singularValueThreshold;
  int presetBandSplit1;
  int presetBandSplit2;
  int presetBandSplit3;
  double brightnessThreshold;
  double ignoreThreshold;  // -t
  double saturationFraction;
  double pickTolerance2;
  double pickTolerance3;
  double pickTolerance4;
  int regionMargin;
};

// Clears the record and stores the built-in defaults.
void SetDefaults(UnmixParams& params);

// The sizes of an image of height x width pixels of `channels` channels, the
// search scanning all of it, as the command line stores them.
void SetImageSizes(UnmixParams& params, int height, int width, int channels);

// Per component: the pure region's columns [x0, x1) and lines [y0, y1), as
// the engine places them around the search's targets. Apart from the
// parameters, which no stage writes; zero until placed.
struct PureRegions {
  std::array<int, kMaxComponents> x0{};
  std::array<int, kMaxComponents> y0{};
  std::array<int, kMaxComponents> x1{};
  std::array<int, kMaxComponents> y1{};
};

// Width, height and grey scale copied from the record for the filters and weights.
struct ImageDims {
  int width;
  int height;
  int maxGrey;
};

inline ImageDims DimsOf(const UnmixParams& params) { return {params.width, params.height, params.maxGrey}; }

}  // namespace unmix
