#pragma once

#include <cstdint>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/projection.h"

namespace unmix {

// Region steps shared by the three endmember searches.

// Places component `component`'s region around the sample picked for
// `target` (axisCount coordinates in the projection's scale): the longest
// sample strictly within `tolerance`, else the nearest. Writes entry
// `component` of the four region arrays. Requires n > 0. When no sample is
// nearer than 1e8 the region goes to the corner (0, 0), and on an image
// narrower or lower than three margins the region is cut to the image; each
// prints one line.
void PlaceRegion(UnmixParams& params, const Projection& projection, std::int64_t n, const double* target,
                 double tolerance, int component);

// Overwrites the spectra table (C rows x K columns) with each region's mean
// spectrum scaled to a peak of 1. A region whose spectrum has no positive
// value (black, or empty) keeps its unscaled mean (zero) and prints one line
// saying so; no NaN ever enters the table. Regions are read only inside the
// image. Returns 1.
int ComputeRegionSpectra(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra);

}  // namespace unmix
