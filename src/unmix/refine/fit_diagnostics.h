#pragma once

#include <cstdint>
#include <vector>

#include "unmix/refine/pixel_table.h"
#include "unmix/refine/spectral_subspace.h"

namespace unmix {

struct FitDiagnostics {
  // Mean squared residual of the non-negative fit per free value (channels -
  // k per pixel) over the noise level, in the scaled channels of the
  // subspace: near 1 for a fit that leaves only noise, well above it when a
  // component or a spectrum is wrong.
  double residualToNoise = 0.0;
  // Of the pixels brighter than the noise, the fraction whose unconstrained
  // least-squares abundances include a negative one: pixels the spectra do
  // not enclose.
  double negativeFraction = 0.0;
};

// The fit of the pixels of `table` by the spectra (channels x k, row by
// row): every pixel, or evenly spread ones, at most maxPixels of them.
// Returns 0, or -1 when the spectra cannot be solved for (dependent, or a
// column of zeros).
[[nodiscard]] int DiagnoseFit(const PixelTable& table, const SpectralSubspace& subspace,
                              const std::vector<double>& spectra, int k, FitDiagnostics& diagnostics,
                              std::int64_t maxPixels = std::int64_t{1} << 62);

}  // namespace unmix
