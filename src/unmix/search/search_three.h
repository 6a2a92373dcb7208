#pragma once

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The three-component endmember search: fills the region arrays of `params`
// and the spectra table (channels x 3, peak 1 per column), then runs the
// abundance stage into `abundances` (3 rows of width x height). Returns 1; -1
// when no region can be placed (too few components or samples, no
// triangle), the tables then left as they are; -2 when the abundance stage
// fails. The driver does not act on the result.
int SearchThreeComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

}  // namespace unmix
