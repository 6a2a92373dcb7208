#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/search_cubes.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace test_support {

// A bell-shaped emission spectrum over `channels` channels, peaking at 1.
inline std::vector<double> Bell(int channels, double peak, double width) {
  std::vector<double> s(static_cast<std::size_t>(channels));
  for (int ch = 0; ch < channels; ++ch)
    s[static_cast<std::size_t>(ch)] = std::exp(-0.5 * std::pow((ch - peak) / width, 2));
  return s;
}

// A cube mixed from known spectra (peak 1 each, peaks in ascending channel
// order so the abundance stage keeps their order). On a black background:
// one 8 x 8 pure patch per component along the top (columns 4 + 14k, lines
// 4 ... 11), so a region around any of its pixels sees only that spectrum
// and black; below them a field of random mixtures in which no component
// exceeds 80 %, which keeps mixtures away from the pure corners.
struct MixtureCube {
  unmix::UnmixParams params{};
  unmix::PlaneSet channels;
  std::vector<std::vector<double>> spectra;  // [component][channel]
  std::vector<std::vector<double>> truth;    // [component][pixel], grey at the peak
  static constexpr int kPatchLine = 4;
  static int PatchColumn(int k) { return 4 + 14 * k; }
};

inline MixtureCube MakeMixtureCube(const std::vector<std::vector<double>>& spectra, double noise, unsigned seed) {
  const int k = static_cast<int>(spectra.size());
  const int c = static_cast<int>(spectra[0].size());
  MixtureCube cube;
  cube.params = SmallParams(64, 48, c, k);
  cube.spectra = spectra;
  const std::int64_t pixels = std::int64_t{64} * 48;
  cube.truth.assign(static_cast<std::size_t>(k), std::vector<double>(static_cast<std::size_t>(pixels), 0.0));
  std::mt19937 rng(seed);
  std::gamma_distribution<double> gamma(1.0, 1.0);
  std::uniform_real_distribution<double> total(1000.0, 2000.0);
  for (int line = 0; line < 48; ++line) {
    for (int col = 0; col < 64; ++col) {
      const std::int64_t p = std::int64_t{line} * 64 + col;
      for (int j = 0; j < k; ++j) {
        const int x0 = MixtureCube::PatchColumn(j);
        if (col >= x0 && col < x0 + 8 && line >= MixtureCube::kPatchLine && line < MixtureCube::kPatchLine + 8) {
          cube.truth[static_cast<std::size_t>(j)][static_cast<std::size_t>(p)] = 1500.0 + 100.0 * j;
        }
      }
      if (line >= 20 && line < 44 && col >= 4 && col < 60) {
        std::vector<double> f(static_cast<std::size_t>(k));
        for (;;) {
          double sum = 0.0;
          for (double& v : f) sum += (v = gamma(rng));
          for (double& v : f) v /= sum;
          if (*std::max_element(f.begin(), f.end()) <= 0.8) break;
        }
        const double t = total(rng);
        for (int j = 0; j < k; ++j) {
          cube.truth[static_cast<std::size_t>(j)][static_cast<std::size_t>(p)] = t * f[static_cast<std::size_t>(j)];
        }
      }
    }
  }
  std::normal_distribution<double> gauss(0.0, 1.0);
  cube.channels = unmix::AllocPlaneSet(c, pixels);
  for (std::int64_t p = 0; p < pixels; ++p) {
    bool lit = false;
    for (int j = 0; j < k; ++j) lit = lit || cube.truth[static_cast<std::size_t>(j)][static_cast<std::size_t>(p)] > 0.0;
    if (!lit) continue;  // black stays exactly 0, so regions touching it keep the pure shape
    for (int ch = 0; ch < c; ++ch) {
      double v = 0.0;
      for (int j = 0; j < k; ++j) {
        v += cube.truth[static_cast<std::size_t>(j)][static_cast<std::size_t>(p)] *
             spectra[static_cast<std::size_t>(j)][static_cast<std::size_t>(ch)];
      }
      if (noise > 0.0) v += noise * gauss(rng);
      cube.channels[ch][p] = std::max(0.0, std::round(v));
    }
  }
  return cube;
}

}  // namespace test_support
