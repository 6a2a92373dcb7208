#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/directions.h"
#include "unmix/search/projection.h"

namespace unmix {

// The frame the endmember searches share: each opens by projecting the
// grid samples' directions and ends with K targets among them, around which
// the engine places the regions; only how it picks the targets is its own.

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
                             const SearchOpening& opening, SearchSamples& out, MessageSink& messages);

// What a search leaves: its projected samples and, for each of its K
// components, the target the component's region goes around (axisCount
// coordinates in the projection's scale) with the tolerance of the pick.
struct SearchTargets {
  SearchSamples samples;
  int count = 0;  // K
  std::array<std::array<double, kMaxComponents - 1>, kMaxComponents> points{};
  double tolerance = 0.0;
};

// The search's targets: targets[k] (axisCount coordinates each) for component
// k < K = targets.size(), with the samples they were picked among.
SearchTargets TargetsOf(SearchSamples samples, std::span<const double* const> targets, double tolerance);

// Places region k of `regions` (with the sizes and margin of `params` and the
// targets' tolerance) around target k, for every target; each placement may
// print its line.
void PlaceRegions(const UnmixParams& params, const SearchTargets& found, PureRegions& regions, MessageSink& messages);

// The samples' positions, found on a gathered sample grid (grid pixel
// (column, line) is pixel (column * step, line * step) of a larger image,
// searched with step 1), as the larger image's: exact, being small integers.
void MapToImage(int step, SearchTargets& found);

// The targets at the chosen hull corners, corner chosen[k] for component k.
template <typename Point, std::size_t K>
std::array<const double*, K> CornerTargets(const std::vector<Point>& corners, const std::array<int, K>& chosen) {
  std::array<const double*, K> targets{};
  for (std::size_t k = 0; k < K; ++k) targets[k] = corners[static_cast<std::size_t>(chosen[k])].data();
  return targets;
}

}  // namespace unmix
