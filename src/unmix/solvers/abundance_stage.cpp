#include "unmix/solvers/abundance_stage.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <utility>

#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/region_spectra.h"
#include "unmix/solvers/weighted.h"

namespace unmix {
namespace {

// `planesHoldData` is false when no method ran: the planes then hold only
// their zero fill, which any order leaves as it is, so they are not moved
// (nor is anything moved for an order that changes nothing).
void OrderByPeak(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                 PlaneSet& abundances, bool planesHoldData, MessageSink& messages);

}  // namespace

int SolveWithMethod(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                    MessageSink& messages) {
  switch (params.method) {
    case 0: return UnmixRealTime(params, channels, spectra, abundances, messages);
    case 1: return UnmixLeastSquares(params, channels, spectra, abundances, messages);
    case 2: return UnmixNonNegative(params, channels, spectra, abundances, messages);
    case 3: return UnmixWeighted(params, channels, spectra, abundances, messages);
    default: return 1;  // no method: zeros
  }
}

int SolveAbundances(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                    PlaneSet& abundances, MessageSink& messages) {
  const int result = SolveWithMethod(params, channels, spectra, abundances, messages);
  if (result < 0) return result;
  // No method: the planes keep their zero fill, the spectra still get ordered.
  OrderByPeak(params, regions, channels, spectra, abundances, IsMethod(params.method), messages);
  return 1;
}

int OrderComponentsByPeak(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                          PlaneSet& abundances, MessageSink& messages) {
  OrderByPeak(params, regions, channels, spectra, abundances, true, messages);
  return 1;
}

namespace {

void OrderByPeak(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                 PlaneSet& abundances, bool planesHoldData, MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  assert(k >= 1 && k <= kMaxComponents);

  // (peak channel, component) pairs, both as doubles.
  std::array<std::pair<double, double>, kMaxComponents> order{};
  for (int comp = 0; comp < k; ++comp) {
    // A spectrum with no value above 0 has no peak; it sorts as channel 0
    // rather than inheriting the previous component's peak.
    int peak = 0;
    double best = 0.0;
    for (int c = 0; c < n; ++c) {
      if (spectra[c][comp] > best) {
        best = spectra[c][comp];
        peak = c;
      }
    }
    order[static_cast<std::size_t>(comp)] = {static_cast<double>(peak), static_cast<double>(comp)};
  }
  std::stable_sort(order.begin(), order.begin() + k, [](const auto& a, const auto& b) { return a.first < b.first; });

  std::array<int, kMaxComponents> source{};
  for (int i = 0; i < k; ++i)
    source[static_cast<std::size_t>(i)] = static_cast<int>(order[static_cast<std::size_t>(i)].second);

  const PureRegions before = regions;
  for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) {
    const auto from = static_cast<std::size_t>(source[i]);
    regions.x0[i] = before.x0[from];
    regions.y0[i] = before.y0[from];
    regions.x1[i] = before.x1[from];
    regions.y1[i] = before.y1[from];
  }

  ComputeRegionSpectra(params, regions, channels, spectra, messages);

  bool identity = true;
  for (int i = 0; i < k; ++i) identity = identity && source[static_cast<std::size_t>(i)] == i;
  if (identity || !planesHoldData) return;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  std::array<double, kMaxComponents> moved{};
  for (std::int64_t p = 0; p < pixels; ++p) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i) moved[i] = abundances[source[i]][p];
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i)
      abundances[static_cast<std::int64_t>(i)][p] = moved[i];
  }
}

}  // namespace

}  // namespace unmix
