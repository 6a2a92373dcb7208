#pragma once

#include "unmix/driver/plane_set.h"
#include "unmix/driver/unmix_params.h"

namespace unmix {

// Solves band matrix `bandMatrix` (K x K; row j = band j of params.bandBounds,
// column i = component i) once per block of blockSize x blockSize pixels.
// Blocks start at multiples of blockSize strictly below height - blockSize
// and width - blockSize, so the last block line and column are never
// visited; uncovered pixels keep their value. Every pixel of a block gets the
// block's solution, with negative and NaN values written as 0. A singular
// matrix prints both solve messages for every block. Returns 1, or -1 (with
// a message) for a block size below 1 or no memory.
int SolveBandBlocks(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& bandMatrix,
                    PlaneSet& abundances);

}  // namespace unmix
