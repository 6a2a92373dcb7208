// Reading the cube and writing the abundances: the floor every run pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/wide_text.h"
#include "unmix/core/messages.h"
#include "unmix/io/cube_files.h"

namespace {

// The fixed seed gives the same cube on each run. Side and channel count are part of the file
// name, so cubes of different shapes do not overwrite one another.
std::string WriteRandomCube(int side, int channels) {
  const std::string path = "/tmp/unmix-bench-cube-" + std::to_string(side) + "-" + std::to_string(channels) + ".raw";
  std::vector<unsigned short> values(static_cast<std::size_t>(side) * side * channels);
  std::mt19937 rng(7);
  // Keeps the low twelve bits, so grey levels run from 0 to 4095.
  for (auto& v : values) v = static_cast<unsigned short>(rng() & 0x0FFF);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(values.data(), 2, values.size(), f);
  std::fclose(f);
  return path;
}

// Into fresh planes, as a run reads it (the first touch of their pages costs
// as much as the conversion), or into planes already touched; with one
// worker or two.
void BM_ReadCube(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const bool fresh = state.range(1) != 0;
  platform::SetWorkerLimit(static_cast<int>(state.range(2)));
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = params.height = side;
  const std::wstring name = platform::WidenUtf8(WriteRandomCube(side, params.channels));
  const std::int64_t pixels = static_cast<std::int64_t>(side) * side;
  unmix::PlaneSet channels = unmix::AllocPlaneSet(params.channels, pixels);
  unmix::MessageSink messages(platform::StdConsole());
  for (auto _ : state) {
    if (fresh) channels = unmix::AllocPlaneSet(params.channels, pixels);
    benchmark::DoNotOptimize(unmix::ReadCube(platform::RealFiles(), name, channels, params, messages));
  }
  state.SetBytesProcessed(state.iterations() * pixels * params.channels * 2);
  platform::SetWorkerLimit(0);
}
BENCHMARK(BM_ReadCube)
    ->ArgNames({"side", "fresh", "workers"})
    ->Args({256, 0, 1})
    ->ArgsProduct({{512}, {0, 1}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_WriteAbundances(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = params.height = side;
  params.channels = 4;
  unmix::PlaneSet abundances = unmix::AllocPlaneSet(4, static_cast<std::int64_t>(side) * side);
  const std::wstring name = L"/tmp/unmix-bench-out.raw";
  unmix::MessageSink messages(platform::StdConsole());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        unmix::WriteAbundances(platform::RealFiles(), name, abundances, params, params.channels, messages));
}
BENCHMARK(BM_WriteAbundances)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
