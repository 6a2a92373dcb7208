// The four abundance methods on one synthetic cube: the per-pixel cost that
// dominates a run once the search is done, on one worker thread and on two.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "platform/console.h"
#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/weighted.h"

namespace {

constexpr int kSide = 512;
constexpr int kChannels = 32;

struct Inputs {
  unmix::UnmixParams params{};
  unmix::PlaneSet channels;
  unmix::PlaneSet spectra;
  unmix::PlaneSet abundances;
};

// Bell-shaped spectra spread over the channels, peak 1; every pixel a random
// mixture in grey levels plus a little noise, so fits are not exact.
Inputs MakeInputs(int components, unsigned seed) {
  Inputs in;
  unmix::SetDefaults(in.params);
  in.params.width = in.params.searchWidth = kSide;
  in.params.height = in.params.searchHeight = kSide;
  in.params.channels = in.params.inputChannels = kChannels;
  in.params.components = components;
  const std::int64_t pixels = static_cast<std::int64_t>(kSide) * kSide;
  in.channels = unmix::AllocPlaneSet(kChannels, pixels);
  in.spectra = unmix::AllocPlaneSet(kChannels, components);
  in.abundances = unmix::AllocPlaneSet(components, pixels);

  for (int k = 0; k < components; ++k) {
    const int peak = 3 + k * (kChannels - 6) / (components - 1);
    for (int c = 0; c < kChannels; ++c) {
      const double d = c - peak;
      in.spectra[c][k] = std::exp(-(d * d) / 18.0);
    }
  }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> amount(0.0, 1500.0);
  std::normal_distribution<double> noise(0.0, 8.0);
  double mix[unmix::kMaxComponents] = {};
  for (std::int64_t p = 0; p < pixels; ++p) {
    for (int k = 0; k < components; ++k) mix[k] = amount(rng);
    for (int c = 0; c < kChannels; ++c) {
      double v = 0.0;
      for (int k = 0; k < components; ++k) v += mix[k] * in.spectra[c][k];
      in.channels[c][p] = std::fmax(0.0, std::round(v + noise(rng)));
    }
  }
  return in;
}

using Method = int (*)(const unmix::UnmixParams&, const unmix::PlaneSet&, unmix::PlaneSet&, unmix::PlaneSet&,
                       unmix::MessageSink&);

void RunMethod(benchmark::State& state, Method method) {
  Inputs in = MakeInputs(static_cast<int>(state.range(0)), /*seed=*/7);
  // Singular systems would print per pixel; keep the console out of the timing.
  platform::StringConsole console;
  unmix::MessageSink sink(console);
  platform::SetWorkerLimit(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(method(in.params, in.channels, in.spectra, in.abundances, sink));
    benchmark::ClobberMemory();
  }
  platform::SetWorkerLimit(0);
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_RealTime(benchmark::State& state) { RunMethod(state, unmix::UnmixRealTime); }
void BM_LeastSquares(benchmark::State& state) { RunMethod(state, unmix::UnmixLeastSquares); }
void BM_NonNegative(benchmark::State& state) { RunMethod(state, unmix::UnmixNonNegative); }
void BM_Weighted(benchmark::State& state) { RunMethod(state, unmix::UnmixWeighted); }

// Arguments: components, worker threads.
#define SOLVER_BENCHMARK(name)           \
  BENCHMARK(name)                        \
      ->ArgsProduct({{2, 3, 4}, {1, 2}}) \
      ->ArgNames({"K", "workers"})       \
      ->Unit(benchmark::kMillisecond)    \
      ->UseRealTime()
SOLVER_BENCHMARK(BM_RealTime);
SOLVER_BENCHMARK(BM_LeastSquares);
SOLVER_BENCHMARK(BM_NonNegative);
SOLVER_BENCHMARK(BM_Weighted);

}  // namespace
