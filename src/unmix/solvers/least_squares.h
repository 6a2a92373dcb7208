#pragma once

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Unconstrained least squares in single precision at every pixel, into the
// abundance planes of abundance_stage.h (all of them; never the regions);
// keeps negative values and whatever the solver gives. Returns 1, or -1
// (with a message, the planes back at zero) when OpenCV cannot obtain its
// matrices.
int UnmixLeastSquares(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                      MessageSink& messages);

}  // namespace unmix
