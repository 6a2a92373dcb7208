#include <algorithm>
#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {

int ComputeRegionSpectra(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra) {
  const int k = params.components;
  for (int ch = 0; ch < params.channels; ++ch) {
    for (int comp = 0; comp < k; ++comp) {
      // Regions from the search lie inside the image; the bounds guard the
      // planes against a record edited by hand.
      const int x0 = std::max(params.regionX0[comp], 0);
      const int x1 = std::min(params.regionX1[comp], params.width);
      const int y0 = std::max(params.regionY0[comp], 0);
      const int y1 = std::min(params.regionY1[comp], params.height);
      double sum = 0.0;
      std::int64_t count = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          sum += channels[ch][static_cast<std::int64_t>(y) * params.width + x];
          ++count;
        }
      }
      spectra[ch][comp] = count > 0 ? sum / static_cast<double>(count) : 0.0;
    }
  }
  for (int comp = 0; comp < k; ++comp) {
    double peak = -100000.0;
    for (int ch = 0; ch < params.channels; ++ch)
      if (spectra[ch][comp] > peak) peak = spectra[ch][comp];
    // A black (or empty) region has nothing to scale by; 0 / 0 would put
    // NaN into the spectra file.
    if (!(peak > 0.0)) {
      PrintMessage(BlackRegionMessage(comp));
      continue;
    }
    for (int ch = 0; ch < params.channels; ++ch) spectra[ch][comp] /= peak;
  }
  return 1;
}

}  // namespace unmix
