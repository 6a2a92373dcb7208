#pragma once

// Cubes for the search tests: small hand-made ones, the sample writer's, and
// random ones with random shapes and options.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/quiet_sink.h"
#include "support/temp_dir.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/io/cube_files.h"

namespace test_support {

// Defaults for a small image of width x height pixels and `channels`
// channels, scanned whole.
inline unmix::UnmixParams SmallParams(int width, int height, int channels, int components = 2) {
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  params.width = width;
  params.height = height;
  params.channels = channels;
  params.inputChannels = channels;
  params.components = components;
  params.searchWidth = width;
  params.searchHeight = height;
  return params;
}

// A channel set whose value at (column, line, channel) comes from `value`.
inline unmix::PlaneSet MakeChannels(const unmix::UnmixParams& params,
                                    const std::function<double(int, int, int)>& value) {
  unmix::PlaneSet channels =
      unmix::AllocPlaneSet(params.channels, static_cast<std::int64_t>(params.width) * params.height);
  for (int ch = 0; ch < params.channels; ++ch)
    for (int y = 0; y < params.height; ++y)
      for (int x = 0; x < params.width; ++x)
        channels[ch][static_cast<std::int64_t>(y) * params.width + x] = value(x, y, ch);
  return channels;
}

// The sample writer's cube of `size` x `size` pixels, 32 channels and
// `components` components, read as the program reads it. Empty on failure
// (the test then fails on the assertion here).
inline unmix::PlaneSet SampleCube(int size, int components, unmix::UnmixParams& params) {
  TempDir dir;
  const auto result = RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", std::to_string(size), "-y", std::to_string(size), "-n",
                                                        std::to_string(components), dir.Path().string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  params = SmallParams(size, size, 32, components);
  unmix::PlaneSet channels = unmix::AllocPlaneSet(32, std::int64_t{size} * size);
  const std::string name = dir.File("cube.raw");
  EXPECT_EQ(unmix::ReadCube(platform::RealFiles(), std::wstring(name.begin(), name.end()), channels, params,
                            test_support::Quiet().Sink()),
            0);
  return channels;
}

// A random cube: `components` random spectra mixed with random abundances
// plus noise, some pixels dark, some saturated, on a random shape and with
// random thresholds and sample steps; up to maxChannels channels, and sides
// from minSide on.
inline unmix::PlaneSet RandomCube(std::mt19937& rng, int components, unmix::UnmixParams& params, int maxChannels = 40,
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
  unmix::PlaneSet channels = unmix::AllocPlaneSet(params.channels, std::int64_t{width} * height);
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

}  // namespace test_support
