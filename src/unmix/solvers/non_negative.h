#pragma once

#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Non-negative least squares at every pixel by dropping the most negative
// component and refitting (ActiveSetPasses), into the abundance planes of
// abundance_stage.h (all of them; never the regions). Returns 1; -1 when the
// last pixel ended with no active component. Throws std::bad_alloc when its
// working memory cannot be had.
int UnmixNonNegative(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                     MessageSink& messages);

// The same solve, the same bits, on a cube as the raw file holds it
// (pixels x params.channels, channel fastest) with no filter to apply: each
// batch of pixels is converted where it is summed, so the cube is never
// made into planes. Pixel p's abundance of component j goes to
// out[p * K + j], divided by divisors[j]; K is 2 ... 4. Returns what UnmixNonNegative
// returns.
int UnmixNonNegativeFromCube(const UnmixParams& params, const std::uint16_t* cube, const PlaneSet& spectra,
                             const double* divisors, double* out, MessageSink& messages);

}  // namespace unmix
