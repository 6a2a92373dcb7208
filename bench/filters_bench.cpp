// The two smoothing filters: each touches every sample of the cube.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "unmix/core/plane_set.h"
#include "unmix/filters/gaussian_smooth.h"
#include "unmix/filters/spectral_smooth.h"

namespace {

unmix::PlaneSet RandomPlanes(int rows, std::int64_t length, unsigned seed) {
  unmix::PlaneSet set = unmix::AllocPlaneSet(rows, length);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(20, 4000);
  for (int r = 0; r < rows; ++r)
    for (std::int64_t i = 0; i < length; ++i) set[r][i] = grey(rng);
  return set;
}

// One 512 x 512 plane; the argument is sigma in pixels.
void BM_GaussianSmooth(benchmark::State& state) {
  const int side = 512;
  const double sigma = static_cast<double>(state.range(0));
  const unmix::PlaneSet source = RandomPlanes(1, static_cast<std::int64_t>(side) * side, 7);
  unmix::PlaneSet plane = unmix::AllocPlaneSet(1, static_cast<std::int64_t>(side) * side);
  std::vector<double*> lines(side);
  for (int j = 0; j < side; ++j) lines[static_cast<std::size_t>(j)] = plane[0] + static_cast<std::int64_t>(j) * side;
  for (auto _ : state) {
    state.PauseTiming();
    unmix::CopyPlanes(1, static_cast<std::int64_t>(side) * side, source.Rows(), plane.Rows());
    state.ResumeTiming();
    benchmark::DoNotOptimize(unmix::GaussianSmooth({side, side, 4096}, lines.data(), sigma));
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_GaussianSmooth)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Every interior pixel of a 256 x 256 x 32 cube with size 3, as the run does it.
void BM_SpectralSmooth(benchmark::State& state) {
  const int side = 256, channels = 32, size = static_cast<int>(state.range(0));
  const unmix::PlaneSet source = RandomPlanes(channels, static_cast<std::int64_t>(side) * side, 7);
  unmix::PlaneSet smoothed = unmix::AllocPlaneSet(channels, static_cast<std::int64_t>(side) * side);
  const int h = size / 2;
  for (auto _ : state) {
    for (int y = h; y <= side - h - 1; ++y)
      for (int x = h; x <= side - h - 1; ++x)
        unmix::SpectralSmoothPixel({side, side, 4096}, channels, size, source, x, y, smoothed);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_SpectralSmooth)->Arg(3)->Arg(31)->Unit(benchmark::kMillisecond);

// The same cube through the whole-image filter the run uses (same results);
// sizes 31 and 101 cost (2h+1)^2 additions per pixel and channel.
void BM_SpectralSmoothImage(benchmark::State& state) {
  const int side = 256, channels = 32, size = static_cast<int>(state.range(0));
  const unmix::PlaneSet source = RandomPlanes(channels, static_cast<std::int64_t>(side) * side, 7);
  unmix::PlaneSet smoothed = unmix::AllocPlaneSet(channels, static_cast<std::int64_t>(side) * side);
  for (auto _ : state) {
    benchmark::DoNotOptimize(unmix::SpectralSmoothImage({side, side, 4096}, channels, size, source, smoothed));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_SpectralSmoothImage)->Arg(3)->Arg(31)->Arg(101)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
