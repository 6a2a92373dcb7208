#pragma once

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Overwrites the spectra table (C rows x K columns) with each of `regions`' mean
// spectrum scaled to a peak of 1. A region whose spectrum has no positive
// value (black, or empty) keeps its unscaled mean (zero) and prints one line
// saying so; no NaN ever enters the table. Regions are read only inside the
// image. Returns 1.
int ComputeRegionSpectra(const UnmixParams& params, const PureRegions& regions, const PlaneSet& channels,
                         PlaneSet& spectra, MessageSink& messages);

}  // namespace unmix
