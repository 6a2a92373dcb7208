#include "unmix/solvers/region_spectra.h"

#include <algorithm>
#include <cstdint>

#include "unmix/core/messages.h"

namespace unmix {

int ComputeRegionSpectra(const UnmixParams& params, const PureRegions& regions, const PlaneSet& channels,
                         PlaneSet& spectra, MessageSink& messages) {
  const int k = params.components;
  for (int ch = 0; ch < params.channels; ++ch) {
    for (int comp = 0; comp < k; ++comp) {
      // Regions from the search lie inside the image; the bounds guard the
      // planes against a record edited by hand.
      const auto at = static_cast<std::size_t>(comp);
      const int x0 = std::max(regions.x0[at], 0);
      const int x1 = std::min(regions.x1[at], params.width);
      const int y0 = std::max(regions.y0[at], 0);
      const int y1 = std::min(regions.y1[at], params.height);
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
      messages.Print(BlackRegionMessage(comp));
      continue;
    }
    for (int ch = 0; ch < params.channels; ++ch) spectra[ch][comp] /= peak;
  }
  return 1;
}

}  // namespace unmix
