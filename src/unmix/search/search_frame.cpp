#include "unmix/search/search_frame.h"

#include <cstdint>
#include <utility>

#include "unmix/core/messages.h"
#include "unmix/search/region_placement.h"
#include "unmix/search/sample_grid.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/region_spectra.h"

namespace unmix {
namespace {

// The image whose regions a grid search on this thread places, if any.
thread_local UnmixParams* gridImage = nullptr;

// The samples' grid positions as the image's: exact, being small integers.
void MapToImage(const UnmixParams& image, SearchSamples& samples) {
  const int k = static_cast<int>(samples.projection.table.RowLength()) - 3;
  for (std::int64_t i = 0; i < samples.n; ++i) {
    double* row = samples.projection.table[i];
    row[k] *= image.sampleStep;
    row[k + 1] *= image.sampleStep;
  }
}

}  // namespace

ScopedGridSearch::ScopedGridSearch(UnmixParams& image) : previous_(gridImage) { gridImage = &image; }

ScopedGridSearch::~ScopedGridSearch() { gridImage = previous_; }

int OpenSearch(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums,
               const SearchOpening& opening, SearchSamples& out) {
  const int k = opening.components;
  if (params.components < k) return -1;
  BandPartition partition;
  if (FindBandPartition(params, channels, partition, readSums) != 0) return -1;  // it printed why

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
  if (gridImage != nullptr) {
    MapToImage(*gridImage, samples);
    for (std::size_t k = 0; k < targets.size(); ++k)
      PlaceRegion(*gridImage, samples.projection, samples.n, targets[k], tolerance, static_cast<int>(k));
    return 1;
  }
  for (std::size_t k = 0; k < targets.size(); ++k)
    PlaceRegion(params, samples.projection, samples.n, targets[k], tolerance, static_cast<int>(k));
  samples = SearchSamples();  // before the abundance stage takes its memory
  (void)ComputeRegionSpectra(params, channels, spectra);
  return SolveAbundances(params, channels, spectra, abundances);
}

}  // namespace unmix
