#include "unmix/search/search_frame.h"

#include <utility>

#include "unmix/core/messages.h"
#include "unmix/search/region_placement.h"
#include "unmix/search/shared_steps.h"
#include "unmix/search/sample_grid.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {

int OpenSearch(const UnmixParams& params, const PlaneSet& channels, const SearchOpening& opening,
               SearchSamples& out) {
  const int k = opening.components;
  if (params.components < k) return -1;
  BandPartition partition;
  if (FindBandPartition(params, channels, partition) != 0) return -1;  // it printed why

  // Needed only until projected: released before the search's own step.
  PlaneSet directions = AllocPlaneSet(k + 2, GridPixelCount(params));
  const auto meanDirection = AllocZeroDoubles(k);
  if (!directions || !meanDirection) {
    PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  const std::int64_t n = CollectDirections(params, channels, partition, directions, meanDirection.get());
  if (n < opening.minSamples) {
    PrintMessage(opening.tooFewSamples);
    return -1;
  }
  // With no sample at all the projection says so.
  if (ProjectDirections(directions, n, meanDirection.get(), k, opening.scale, out.projection) != 0) return -1;
  out.n = n;
  return 0;
}

int CloseSearch(UnmixParams& params, const PlaneSet& channels, SearchSamples samples,
                std::span<const double* const> targets, double tolerance, PlaneSet& spectra, PlaneSet& abundances) {
  for (std::size_t k = 0; k < targets.size(); ++k)
    PlaceRegion(params, samples.projection, samples.n, targets[k], tolerance, static_cast<int>(k));
  samples = SearchSamples();  // before the abundance stage takes its memory
  (void)ComputeRegionSpectra(params, channels, spectra);
  return SolveAbundances(params, channels, spectra, abundances);
}

}  // namespace unmix
