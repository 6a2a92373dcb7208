#pragma once

#include "unmix/driver/plane_set.h"
#include "unmix/driver/unmix_params.h"

namespace unmix {

// Number of singular values of the bright samples' root-scaled spectra whose
// square root exceeds singularValueThreshold, or 2 when none does. Changes
// nothing in `params`; the driver clamps the result to 2 ... 4. With no bright
// sample it prints why and returns 2.
int EstimateComponentCount(const UnmixParams& params, const PlaneSet& channels);

}  // namespace unmix
