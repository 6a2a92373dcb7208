#include "unmix/core/unmix_params.h"

namespace unmix {

void SetDefaults(UnmixParams& params) {
  // Zeroes whatever is not set below, such as searchWidth and the preset splits.
  params = UnmixParams{};
  params.channels = 32;
  params.components = 2;
  params.width = 512;
  params.height = 512;
  params.maxGrey = 4096;
  params.gaussianSize = 0.0;
  params.spectralFilterSize = 1;
  params.weightThreshold = 10;
  params.method = 6;
  params.blockSize = 2;
  params.sampleStep = 2;
  params.bandSampleStep = 4;
  params.singularValueThreshold = 0.4;
  params.brightnessThreshold = 0.1;
  params.ignoreThreshold = 0.1;
  params.saturationFraction = 0.9;
  params.pickTolerance2 = 0.01;
  params.pickTolerance3 = 0.01;
  params.pickTolerance4 = 0.0;
  params.regionMargin = 2;
}

void SetImageSizes(UnmixParams& params, int height, int width, int channels) {
  params.width = width;
  params.height = height;
  params.channels = channels;
  params.inputChannels = channels;
  params.searchWidth = width;
  params.searchHeight = height;
}

}  // namespace unmix
