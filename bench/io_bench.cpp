// Reading the cube and writing the abundances: the floor every run pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "unmix/driver/messages.h"
#include "unmix/io/cube_files.h"

namespace {

std::string WriteRandomCube(int side, int channels) {
  const std::string path = "/tmp/unmix-bench-cube-" + std::to_string(side) + "-" + std::to_string(channels) + ".raw";
  std::vector<unsigned short> values(static_cast<std::size_t>(side) * side * channels);
  std::mt19937 rng(7);
  for (auto& v : values) v = static_cast<unsigned short>(rng() & 0x0FFF);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(values.data(), 2, values.size(), f);
  std::fclose(f);
  return path;
}

void BM_ReadCube(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = params.height = side;
  const std::wstring name = platform::WidenUtf8(WriteRandomCube(side, params.channels));
  unmix::PlaneSet channels = unmix::AllocPlaneSet(params.channels, static_cast<std::int64_t>(side) * side);
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ReadCube(platform::RealFiles(), name, channels, params));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(side) * side * params.channels * 2);
}
BENCHMARK(BM_ReadCube)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_WriteAbundances(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = params.height = side;
  params.channels = 4;
  unmix::PlaneSet abundances = unmix::AllocPlaneSet(4, static_cast<std::int64_t>(side) * side);
  const std::wstring name = L"/tmp/unmix-bench-out.raw";
  for (auto _ : state) benchmark::DoNotOptimize(unmix::WriteAbundances(platform::RealFiles(), name, abundances, params));
}
BENCHMARK(BM_WriteAbundances)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
