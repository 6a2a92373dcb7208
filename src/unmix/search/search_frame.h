#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/directions.h"
#include "unmix/search/projection.h"

namespace unmix {

// The frame the endmember searches share: each opens by projecting the
// grid samples' directions and closes by placing the regions and solving;
// only how it picks the K targets in between is its own.

struct SearchOpening {
  int components = 2;  // K
  double scale = 1.0;  // of the projected coordinates
  // Fewer direction samples than this end the search, printing the line.
  std::int64_t minSamples = 0;
  std::string_view tooFewSamples;
};

// The projected direction samples: n rows of the projection's table.
struct SearchSamples {
  Projection projection;
  std::int64_t n = 0;
};

// Refuses a run of fewer than K components (silently), finds the band
// partition, collects the directions and projects them. Returns 0, or -1
// after one line on why (no partition, no memory, too few samples, none at
// all), `out` then left alone. `readSums` as for CollectBrightSamples.
[[nodiscard]] int OpenSearch(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums,
                             const SearchOpening& opening, SearchSamples& out);

// Places region k around targets[k] (k < K = targets.size(); each target
// has axisCount coordinates in the projection's scale), releases the
// samples, overwrites the spectra table with the regions' spectra and runs
// the abundance stage into `abundances`. Returns the abundance stage's result.
int CloseSearch(UnmixParams& params, const PlaneSet& channels, SearchSamples samples,
                std::span<const double* const> targets, double tolerance, PlaneSet& spectra, PlaneSet& abundances);

// A search run on a gathered sample grid: grid pixel (column, line) is pixel
// (column * step, line * step) of a larger image, searched with step 1. While
// one of these lives on a thread, CloseSearch there places the regions in
// `image` (its sizes, step and margin; positions mapped back by the step),
// writes them into `image`'s region arrays and returns 1 without the spectra
// or the abundance stage, which need pixels the grid does not hold.
class ScopedGridSearch {
 public:
  explicit ScopedGridSearch(UnmixParams& image);
  ScopedGridSearch(const ScopedGridSearch&) = delete;
  ScopedGridSearch& operator=(const ScopedGridSearch&) = delete;
  ~ScopedGridSearch();

 private:
  UnmixParams* previous_;
};

// The targets at the chosen hull corners, corner chosen[k] for component k.
template <typename Point, std::size_t K>
std::array<const double*, K> CornerTargets(const std::vector<Point>& corners, const std::array<int, K>& chosen) {
  std::array<const double*, K> targets{};
  for (std::size_t k = 0; k < K; ++k) targets[k] = corners[static_cast<std::size_t>(chosen[k])].data();
  return targets;
}

}  // namespace unmix
