#pragma once

#include <array>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Band sums around each spectrum's peak, one solve per block of blockSize^2
// pixels, into the abundance planes of abundance_stage.h (never the
// regions): BandMatrix, then SolveBandBlocks. Never negative. Returns 1, or
// -1 (with a message) for a block size below 1 or no memory.
int UnmixRealTime(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                  MessageSink& messages);

// The real-time method's own state between its two steps: band j spans
// channels from bounds[j] to bounds[j + 1] (K + 1 entries used).
using BandBounds = std::array<int, kMaxComponents + 1>;

// The real-time method's bands: rescales each spectrum to peak at 1 (a zero
// one stays zero), sets `bounds` to the midpoints between the sorted peaks
// (and the input channel count), and returns the K x K band matrix (row j =
// the spectra summed over band j); an empty set when it cannot be had.
[[nodiscard]] PlaneSet BandMatrix(const UnmixParams& params, PlaneSet& spectra, BandBounds& bounds);

// Solves band matrix `bandMatrix` (K x K; row j = band j of `bounds`,
// column i = component i) once per block of blockSize x blockSize pixels.
// Blocks start at multiples of blockSize strictly below height - blockSize
// and width - blockSize, so the last block line and column are never
// visited; uncovered pixels keep their value. Every pixel of a block gets the
// block's solution, with negative and NaN values written as 0. A singular
// matrix prints both solve messages for every block. Returns 1, or -1 (with
// a message) for a block size below 1 or no memory.
int SolveBandBlocks(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& bandMatrix,
                    const BandBounds& bounds, PlaneSet& abundances, MessageSink& messages);

}  // namespace unmix
