#include "unmix/engine/run_stages.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "unmix/core/messages.h"
#include "unmix/filters/gaussian_smooth.h"
#include "unmix/filters/spectral_smooth.h"
#include "unmix/search/component_count.h"
#include "unmix/search/searches.h"

namespace unmix {

int FilterPlanes(UnmixParams& params, PlaneSet& channels) {
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  if (params.gaussianSize > 0.0) {
    channels.SetBrightness(nullptr);  // the values change in place
    std::vector<double*> lines(static_cast<std::size_t>(params.height));
    const ImageDims dims = DimsOf(params);
    for (int c = 0; c < params.channels; ++c) {
      for (int j = 0; j < params.height; ++j)
        lines[static_cast<std::size_t>(j)] = channels[c] + static_cast<std::int64_t>(j) * params.width;
      if (GaussianSmooth(dims, lines.data(), params.gaussianSize) < 0) {
        PrintMessage(ImageOutOfMemoryMessage(params));
        return -1;
      }
    }
  }
  if (params.spectralFilterSize > 2) {
    PlaneSet smoothed = AllocImagePlanes(params.channels, pixels);
    if (!smoothed) {
      PrintMessage(ImageOutOfMemoryMessage(params));
      return -1;
    }
    if (SpectralSmoothImage(DimsOf(params), params.channels, params.spectralFilterSize, channels, smoothed) != 0) {
      PrintMessage(ImageOutOfMemoryMessage(params));
      return -1;
    }
    FreePlaneSet(params.channels, channels);
    channels = std::move(smoothed);
  }
  return 0;
}

void SettleComponentCount(UnmixParams& params, const PlaneSet& channels) {
  if (params.components >= 2) return;
  params.components = EstimateComponentCount(params, channels);
  if (params.components < 2) params.components = 2;
  if (params.components > kMaxComponents) params.components = kMaxComponents;
}

int SearchAndSolve(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  spectra = AllocPlaneSet(params.channels, params.components);
  abundances = AllocImagePlanes(params.components, pixels);
  if (!spectra || !abundances) {
    PrintMessage(ImageOutOfMemoryMessage(params));
    return -1;
  }
  switch (params.components) {
    case 2: (void)SearchTwoComponents(params, channels, spectra, abundances); break;
    case 3: (void)SearchThreeComponents(params, channels, spectra, abundances); break;
    case 4: (void)SearchFourComponents(params, channels, spectra, abundances); break;
    default: break;
  }
  return 0;
}

}  // namespace unmix
