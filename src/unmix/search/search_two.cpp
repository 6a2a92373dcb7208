#include "unmix/search/search_two.h"

#include <cstdint>
#include <utility>

#include "unmix/search/search_frame.h"

namespace unmix {
namespace {

constexpr SearchOpening kOpening = {.components = 2, .scale = 1.0, .minSamples = 0, .tooFewSamples = {}};

}  // namespace

// With two bands every unit direction lies on a quarter circle, so the one
// projected coordinate orders samples by the axis band's share: the purest
// pixels are the two ends of its range.
int SearchTwoComponents(const UnmixParams& params, const PlaneSet& channels, SearchTargets& found,
                        MessageSink& messages, const GridBrightness* readSums) {
  SearchSamples samples;
  if (OpenSearch(params, channels, readSums, kOpening, samples, messages) != 0) return -1;

  const int axis = samples.projection.axes[0];
  double lo = 1e12;
  double hi = -1e12;
  for (std::int64_t i = 0; i < samples.n; ++i) {
    const double v = samples.projection.table[i][axis];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const double* const targets[] = {&lo, &hi};
  found = TargetsOf(std::move(samples), targets, params.pickTolerance2);
  return 1;
}

}  // namespace unmix
