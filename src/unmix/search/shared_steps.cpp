/*
 * The functions here ignore their arguments and give fixed results, so the partition, projection,
 * region arrays and spectra table a caller passes in keep the values they had before the call.
 */
#include "unmix/search/shared_steps.h"

// Placeholder until the shared search steps land.
namespace unmix {
int FindBandPartition(const UnmixParams&, const PlaneSet&, BandPartition&) { return -1; }
std::int64_t CollectDirections(const UnmixParams&, const PlaneSet&, const BandPartition&, PlaneSet&, double*) { return 0; }
int ProjectDirections(const PlaneSet&, std::int64_t, const double*, int, double, Projection&) { return -1; }
void PlaceRegion(UnmixParams&, const Projection&, std::int64_t, const double*, double, int) {}
int ComputeRegionSpectra(const UnmixParams&, const PlaneSet&, PlaneSet&) { return 1; }
}  // namespace unmix
