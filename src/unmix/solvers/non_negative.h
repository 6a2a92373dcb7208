#pragma once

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

}  // namespace unmix
