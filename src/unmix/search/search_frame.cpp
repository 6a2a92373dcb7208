#include "unmix/search/search_frame.h"

#include <cstdint>
#include <utility>

#include "unmix/core/messages.h"
#include "unmix/search/region_placement.h"
#include "unmix/search/sample_grid.h"

namespace unmix {

int OpenSearch(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums,
               const SearchOpening& opening, SearchSamples& out, MessageSink& messages) {
  const int k = opening.components;
  if (params.components < k) return -1;
  BandPartition partition;
  if (FindBandPartition(params, channels, partition, messages, readSums) != 0) return -1;  // it printed why

  // Needed only until projected: released before the search's own step.
  PlaneSet directions = AllocPlaneSet(k + 2, GridPixelCount(params));
  const auto meanDirection = AllocZeroDoubles(k);
  if (!directions || !meanDirection) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  const std::int64_t n = CollectDirections(params, channels, partition, directions, meanDirection.get());
  if (n < opening.minSamples) {
    messages.Print(opening.tooFewSamples);
    return -1;
  }
  // With no sample at all the projection says so.
  if (ProjectDirections(directions, n, meanDirection.get(), k, opening.scale, out.projection, messages) != 0) return -1;
  out.n = n;
  return 0;
}

SearchTargets TargetsOf(SearchSamples samples, std::span<const double* const> targets, double tolerance) {
  SearchTargets found;
  const int axes = samples.projection.axisCount;
  found.samples = std::move(samples);
  found.count = static_cast<int>(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k)
    for (int a = 0; a < axes; ++a) found.points[k][static_cast<std::size_t>(a)] = targets[k][a];
  found.tolerance = tolerance;
  return found;
}

void PlaceRegions(const UnmixParams& params, const SearchTargets& found, PureRegions& regions, MessageSink& messages) {
  for (int k = 0; k < found.count; ++k)
    PlaceRegion(params, found.samples.projection, found.samples.n, found.points[static_cast<std::size_t>(k)].data(),
                found.tolerance, k, regions, messages);
}

void MapToImage(int step, SearchTargets& found) {
  SearchSamples& samples = found.samples;
  const int k = static_cast<int>(samples.projection.table.RowLength()) - 3;
  for (std::int64_t i = 0; i < samples.n; ++i) {
    double* row = samples.projection.table[i];
    row[k] *= step;
    row[k + 1] *= step;
  }
}

}  // namespace unmix
