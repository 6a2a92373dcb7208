#pragma once

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The endmember searches for two, three and four components. Each fills the
// region arrays of `params` and the spectra table (channels x K, peak 1 per
// column), then runs the abundance stage into `abundances` (K rows of
// width x height). Results: 1 on success; -1 (three components: -1 for too
// few components or samples, -2 for a failed abundance stage) on failure,
// leaving the tables as they are. The driver does not act on the result.
int SearchTwoComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
int SearchThreeComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);
int SearchFourComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances);

}  // namespace unmix
