#pragma once

// Inputs for the tests that hold the fast search stages to their reference
// versions: sample cubes from the sample writer and random cubes with random
// shapes and options.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/parallel.h"
#include "search_fixtures.h"
#include "support/temp_dir.h"
#include "unmix/io/cube_files.h"

namespace unmix::testing {

// The sample writer's cube of `size` x `size` pixels, 32 channels and
// `components` components, read as the program reads it. Empty on failure
// (the test then fails on the assertion here).
// Worker counts the fast stages are held to their references with: one, and
// two and three, which split the passes into even and uneven runs.
inline constexpr int kWorkerLimits[] = {1, 2, 3};

// Runs `check` once per worker limit, with that limit set.
template <typename Check>
void ForEachWorkerLimit(Check&& check) {
  for (const int workers : kWorkerLimits) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    platform::SetWorkerLimit(workers);
    check();
  }
  platform::SetWorkerLimit(0);
}

inline PlaneSet SampleCube(int size, int components, UnmixParams& params) {
  testing_support::TempDir dir;
  const auto result = testing_support::RunProgram(
      MAKE_SAMPLE_CUBE_EXE, {"-x", std::to_string(size), "-y", std::to_string(size), "-n",
                             std::to_string(components), dir.Path().string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  params = SmallParams(size, size, 32, components);
  PlaneSet channels = AllocPlaneSet(32, std::int64_t{size} * size);
  const std::string name = dir.File("cube.raw");
  EXPECT_EQ(ReadCube(platform::RealFiles(), std::wstring(name.begin(), name.end()), channels, params), 0);
  return channels;
}

// A random cube: `components` random spectra mixed with random abundances
// plus noise, some pixels dark, some saturated, on a random shape and with
// random thresholds and sample steps; up to maxChannels channels, and sides
// from minSide on.
inline PlaneSet RandomCube(std::mt19937& rng, int components, UnmixParams& params, int maxChannels = 40,
                           int minSide = 6) {
  std::uniform_int_distribution<int> side(minSide, 70);
  std::uniform_int_distribution<int> channelCount(3 * components + 1, maxChannels);
  const int width = side(rng);
  const int height = side(rng);
  params = SmallParams(width, height, channelCount(rng), components);
  params.sampleStep = std::uniform_int_distribution<int>(1, 3)(rng);
  params.bandSampleStep = std::uniform_int_distribution<int>(1, 5)(rng);
  params.brightnessThreshold = std::uniform_real_distribution<double>(0.0, 3.0)(rng);
  params.ignoreThreshold = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
  params.searchWidth = std::uniform_int_distribution<int>(1, width)(rng);
  params.searchHeight = std::uniform_int_distribution<int>(1, height)(rng);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> spectra(static_cast<std::size_t>(components));
  for (auto& s : spectra) {
    s.resize(static_cast<std::size_t>(params.channels));
    for (double& v : s) v = unit(rng);
  }
  const double noise = unit(rng) * 300.0;
  PlaneSet channels = AllocPlaneSet(params.channels, std::int64_t{width} * height);
  std::vector<double> f(static_cast<std::size_t>(components));
  for (std::int64_t p = 0; p < std::int64_t{width} * height; ++p) {
    const bool dark = unit(rng) < 0.2;
    for (double& v : f) v = dark ? 0.0 : unit(rng) * 2000.0;
    for (int ch = 0; ch < params.channels; ++ch) {
      double v = noise * unit(rng);
      for (int j = 0; j < components; ++j)
        v += f[static_cast<std::size_t>(j)] * spectra[static_cast<std::size_t>(j)][static_cast<std::size_t>(ch)];
      channels[ch][p] = std::floor(std::min(v, 4095.0));
    }
  }
  return channels;
}

}  // namespace unmix::testing
