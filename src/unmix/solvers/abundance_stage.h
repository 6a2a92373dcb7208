#pragma once

#include "unmix/driver/plane_set.h"
#include "unmix/driver/unmix_params.h"

namespace unmix {

// Runs the method of params.method into `abundances` (K rows x width*height,
// zero on entry), then orders components by spectral peak. Returns 1, or a
// negative value when the method failed (no ordering then). Methods outside
// 0 ... 3 leave the planes zero and still order.
int SolveAbundances(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

// Puts regions, spectra columns and abundance planes into ascending order of
// the spectra's peak channels (stable). Returns 1.
int OrderComponentsByPeak(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

// The four methods; each returns 1, or -1 (the non-negative ones only) when
// the last pixel ended with no active component.
int UnmixRealTime(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
int UnmixLeastSquares(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
int UnmixNonNegative(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
int UnmixWeighted(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

}  // namespace unmix
