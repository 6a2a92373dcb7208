/*
 * Times the refined spectra search stage by stage and then as a whole, on a synthetic cube of
 * photon counts. The stages form a chain: the subspace found from the pixel table feeds the
 * refinement, and the refined spectra feed the fit diagnostics. Each stage benchmark runs the
 * earlier stages before its timed loop, so its figure covers one stage. The whole search takes the
 * 16-bit cube directly, without the table of doubles.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tolvaran/tolvaran.h"
#include "unmix/refine/fit_diagnostics.h"
#include "unmix/refine/refine_spectra.h"
#include "unmix/refine/spectral_subspace.h"

namespace {

constexpr int kChannels = 32;
constexpr int kDyes = 4;

// A size x size x 32 cube of four overlapping bands mixed with random shares
// (at most 80 % of one dye), brightness up to about 2000 and photon noise:
// the refined search's usual work.
std::vector<std::uint16_t> MixedCube(std::int64_t size) {
  std::mt19937 rng(11);
  // A shape below 1 favours very small draws, so after division by their sum one dye often
  // dominates a pixel.
  std::gamma_distribution<double> gamma(0.5, 1.0);
  std::uniform_real_distribution<double> bright(200.0, 2000.0);
  std::vector<std::uint16_t> cube(static_cast<std::size_t>(size * size * kChannels));
  // Bands peak at channels 5, 12, 19 and 26 with a width of 4, so neighbours overlap.
  double spectra[kDyes][kChannels];
  for (int j = 0; j < kDyes; ++j)
    for (int c = 0; c < kChannels; ++c) spectra[j][c] = std::exp(-0.5 * std::pow((c - 5.0 - 7.0 * j) / 4.0, 2));
  for (std::int64_t p = 0; p < size * size; ++p) {
    double share[kDyes], sum = 0.0;
    for (double& s : share) sum += (s = gamma(rng));
    const double level = bright(rng);
    for (int c = 0; c < kChannels; ++c) {
      // The four weights add up to 0.8 + 4 * 0.05 = 1, each between 0.05 and 0.85. The mean
      // therefore stays above zero, as the Poisson distribution needs, and at most 1.
      double mean = 0.0;
      for (int j = 0; j < kDyes; ++j) mean += (0.8 * share[j] / sum + 0.05) * spectra[j][c];
      std::poisson_distribution<int> photons(level * mean);
      // Channels of a pixel lie together: pixel 1, channel 0 is at index 32.
      cube[static_cast<std::size_t>(p * kChannels + c)] = static_cast<std::uint16_t>(photons(rng));
    }
  }
  return cube;
}

// The view points into values, so it holds only while the Table lives. Members are initialised in
// declaration order, so values must stay declared before view.
struct Table {
  std::vector<double> values;
  unmix::PixelTable view;
  explicit Table(const std::vector<std::uint16_t>& cube)
      : values(cube.begin(), cube.end()),
        view{values.data(), static_cast<std::int64_t>(cube.size() / kChannels), kChannels} {}
};

void BM_FindSubspace(benchmark::State& state) {
  const Table table(MixedCube(128));
  unmix::SpectralSubspace subspace;
  for (auto _ : state) benchmark::DoNotOptimize(unmix::FindSubspace(table.view, kDyes, subspace));
}
BENCHMARK(BM_FindSubspace)->Unit(benchmark::kMicrosecond);

void BM_RefineSpectra(benchmark::State& state) {
  const Table table(MixedCube(128));
  unmix::SpectralSubspace subspace;
  // An error set before the loop makes it run no iterations, so refinement never sees a missing
  // subspace.
  if (unmix::FindSubspace(table.view, kDyes, subspace) != 0) state.SkipWithError("no subspace");
  unmix::RefinedSpectra refined;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        unmix::RefineSpectra(table.view, subspace, kDyes, nullptr, unmix::RefineSettings{}, refined));
  state.counters["iterations"] = refined.iterations;
}
BENCHMARK(BM_RefineSpectra)->Unit(benchmark::kMicrosecond);

void BM_DiagnoseFit(benchmark::State& state) {
  const Table table(MixedCube(128));
  unmix::SpectralSubspace subspace;
  unmix::RefinedSpectra refined;
  if (unmix::FindSubspace(table.view, kDyes, subspace) != 0 ||
      unmix::RefineSpectra(table.view, subspace, kDyes, nullptr, unmix::RefineSettings{}, refined) != 0)
    state.SkipWithError("no spectra");
  unmix::FitDiagnostics fit;
  for (auto _ : state) benchmark::DoNotOptimize(unmix::DiagnoseFit(table.view, subspace, refined.spectra, kDyes, fit));
}
BENCHMARK(BM_DiagnoseFit)->Unit(benchmark::kMicrosecond);

// The whole refined search of the library (automatic threshold, the fixed
// search, the refinement, the diagnostics), the abundances not included.
void BM_FindRefinedSpectra(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::vector<std::uint16_t> cube = MixedCube(size);
  const tolvaran::CubeView view{cube.data(), size, size, kChannels};
  tolvaran::Options options;
  options.components = kDyes;
  tolvaran::RefineOptions refine;
  refine.refine = true;
  refine.autoThreshold = true;
  for (auto _ : state) {
    const tolvaran::RefinedResult result = tolvaran::FindRefinedSpectra(view, options, refine);
    if (result.status != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(result.spectra.data());
  }
}
BENCHMARK(BM_FindRefinedSpectra)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
