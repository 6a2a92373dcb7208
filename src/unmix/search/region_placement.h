#pragma once

#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/projection.h"

namespace unmix {

// Places component `component`'s region around the sample picked for
// `target` (axisCount coordinates in the projection's scale): the longest
// sample strictly within `tolerance`, else the nearest. Writes entry
// `component` of `regions`. Requires n > 0. When no sample is
// nearer than 1e8 the region goes to the corner (0, 0), and on an image
// narrower or lower than three margins the region is cut to the image; each
// prints one line.
void PlaceRegion(const UnmixParams& params, const Projection& projection, std::int64_t n, const double* target,
                 double tolerance, int component, PureRegions& regions, MessageSink& messages);

}  // namespace unmix
