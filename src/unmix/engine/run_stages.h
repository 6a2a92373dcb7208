#pragma once

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The steps of a run between reading the cube and writing its results, on
// planes in memory; the command-line run and the library share them.

// The Gaussian filter in place, then the spectral filter into new planes,
// as the options ask. Returns 0, or -1 after the image's memory message.
[[nodiscard]] int FilterPlanes(UnmixParams& params, PlaneSet& channels);

// Settles params.components: the estimate, held to 2 ... 4, when it is below 2.
void SettleComponentCount(UnmixParams& params, const PlaneSet& channels);

// Obtains the spectra table (channels x K) and the abundance planes (K),
// then runs the search of params.components, which solves by params.method
// and orders by peak. The search's own result is not examined: the files are
// written from whatever the tables hold. Returns 0, or -1 after the image's
// memory message.
[[nodiscard]] int SearchAndSolve(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra,
                                 PlaneSet& abundances);

}  // namespace unmix
