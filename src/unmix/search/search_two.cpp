#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/messages.h"
#include "unmix/search/searches.h"
#include "unmix/search/sample_grid.h"
#include "unmix/search/shared_steps.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {

// With two bands every unit direction lies on a quarter circle, so the one
// projected coordinate orders samples by the axis band's share: the purest
// pixels are the two ends of its range.
int SearchTwoComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  if (params.components < 2) return -1;
  constexpr int k = 2;

  BandPartition partition;
  if (FindBandPartition(params, channels, partition) != 0) return -1;  // it printed why

  Projection projection;
  std::int64_t n = 0;
  {
    PlaneSet directions = AllocPlaneSet(k + 2, GridPixelCount(params));
    const auto meanDirection = AllocZeroDoubles(k);
    if (!directions || !meanDirection) {
      PrintOutOfMemory(kSearchOutOfMemory);
      return -1;
    }
    n = CollectDirections(params, channels, partition, directions, meanDirection.get());
    if (ProjectDirections(directions, n, meanDirection.get(), k, 1.0, projection) != 0) return -1;
  }

  const int axis = projection.axes[0];
  double lo = 1e12;
  double hi = -1e12;
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = projection.table[i][axis];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  PlaceRegion(params, projection, n, &lo, params.pickTolerance2, 0);
  PlaceRegion(params, projection, n, &hi, params.pickTolerance2, 1);
  projection = Projection();

  (void)ComputeRegionSpectra(params, channels, spectra);
  return SolveAbundances(params, channels, spectra, abundances) < 0 ? -1 : 1;
}

}  // namespace unmix
