#pragma once

#include <cstdint>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bands/band_partition.h"

namespace unmix {

// Fills `directions` (K + 2 rows sized for width * height entries, obtained by
// the caller; rows 0..K-1 the unit band-mean vector, row K the column, row
// K+1 the line) and `meanDirection` (K values, zero on entry). Returns the
// direction-sample count N (0 when none; the mean is then left at zero).
std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               PlaneSet& directions, double* meanDirection);

}  // namespace unmix
