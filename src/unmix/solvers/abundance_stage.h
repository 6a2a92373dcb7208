#pragma once

#include <cstdint>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The abundance stage that ends every endmember search: one plane per
// component (K rows x width*height, pixel = line * width + column), written
// by the method of params.method from the channel planes (n rows) and the
// spectra table (n rows x K columns, peak 1 per column).

// The methods split the pixels into chunks of at least this many for their
// worker threads; a smaller image is solved on the calling thread alone.
constexpr std::int64_t kPixelGrain = 4096;

// Runs the method of params.method into `abundances` (zero on entry), then
// orders components by spectral peak. Returns 1, or the method's negative
// result (no ordering then). Methods outside 0 ... 3 leave the planes zero
// and still order.
int SolveAbundances(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

// Puts regions, spectra columns and abundance planes into ascending order of
// the spectra's peak channels (first channel of the largest value above 0;
// channel 0 for a spectrum with no positive value). Stable: equal peaks keep
// their order. Recomputes the spectra from the permuted regions. Returns 1.
int OrderComponentsByPeak(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

// The four methods. Each writes every abundance plane, never the regions.
// Real-time: band sums around each peak, one solve per block of blockSize^2
// pixels; writes params.bandBounds and rescales spectra columns whose peak is
// not 1 (not an all-zero one). Never negative. Returns 1, or -1 (with a
// message) for a block size below 1 or no memory.
int UnmixRealTime(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
// Unconstrained least squares in single precision for all pixels at once;
// keeps negative values and whatever the solver gives. Returns 1, or -1
// (with a message) when OpenCV cannot obtain its matrices.
int UnmixLeastSquares(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
// Non-negative least squares by dropping the most negative component and
// refitting. Returns 1; -1 when the last pixel ended with no active
// component, or (with a message) when memory cannot be had.
int UnmixNonNegative(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
// The same with per-sample weights from the neighbourhood intensity; result
// as UnmixNonNegative.
int UnmixWeighted(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

}  // namespace unmix
