#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "unmix/refine/component_choice.h"
#include "unmix/refine/spectral_subspace.h"

namespace {

constexpr int kChannels = 24;
constexpr std::int64_t kSize = 64;

std::vector<double> Band(double peak, double width) {
  std::vector<double> s(kChannels);
  for (int c = 0; c < kChannels; ++c)
    s[static_cast<std::size_t>(c)] = std::exp(-0.5 * ((c - peak) / width) * ((c - peak) / width));
  return s;
}

// A camera's frame of kSize x kSize pixels: each dye's abundance a smooth map
// of its own (a few waves of random direction and phase, 0 ... 1) times
// `photons` at its peak, Poisson photon noise, read noise of 2 counts and an
// offset of `offset` counts that each pixel moves by its own fixed pattern
// of `pattern` counts, the same in every channel.
struct Frame {
  std::vector<std::uint16_t> values;
  std::vector<double> table;  // the same values as doubles
  unmix::PixelTable Table() const { return {table.data(), kSize * kSize, kChannels}; }
};

Frame Camera(const std::vector<std::vector<double>>& spectra, double photons, double offset, double pattern,
             unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> wave(-3, 3);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  std::normal_distribution<double> read(0.0, 2.0), fixed(0.0, 1.0);
  const std::size_t k = spectra.size();
  const auto pixels = static_cast<std::size_t>(kSize * kSize);
  std::vector<double> amounts(pixels * k);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> map(pixels, 0.0);
    for (int w = 0; w < 3; ++w) {
      const int fx = wave(rng), fy = wave(rng) == 0 ? 1 : wave(rng);
      const double p0 = phase(rng);
      for (std::size_t p = 0; p < pixels; ++p) {
        const double x = static_cast<double>(p % kSize) / kSize, y = static_cast<double>(p / kSize) / kSize;
        map[p] += std::cos(2.0 * std::numbers::pi * (fx * x + fy * y) + p0);
      }
    }
    const auto [low, high] = std::minmax_element(map.begin(), map.end());
    for (std::size_t p = 0; p < pixels; ++p) amounts[p * k + j] = photons * (map[p] - *low) / (*high - *low);
  }
  Frame f;
  f.values.resize(pixels * kChannels);
  for (std::size_t p = 0; p < pixels; ++p) {
    const double own = offset + pattern * fixed(rng);
    for (int c = 0; c < kChannels; ++c) {
      double mean = 0.0;
      for (std::size_t j = 0; j < k; ++j) mean += amounts[p * k + j] * spectra[j][static_cast<std::size_t>(c)];
      std::poisson_distribution<int> photon(std::max(mean, 1e-9));
      const double v = std::round(photon(rng) + read(rng) + own);
      f.values[p * kChannels + static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
    }
  }
  f.table.assign(f.values.begin(), f.values.end());
  return f;
}

int Count(const Frame& f, std::vector<double>* powers = nullptr) {
  return unmix::CountAboveNeighbourNoise(f.Table(), unmix::NeighbourNoise(f.values.data(), kSize, kSize, kChannels, 1),
                                         2, unmix::kMaxRefinedComponents, powers);
}

struct CountCase {
  std::string name;
  std::vector<std::vector<double>> spectra;
  double photons;
  double offset;  // what is left of the camera's offset
  double pattern;
};

TEST(CountAboveNeighbourNoise, CountsDyesNotOffsetsNorNoise) {
  const std::vector<CountCase> cases = {
      // One peak, two widths: the broad dye's flanks are all that tell the pair apart.
      {"same-peak pair", {Band(6, 2.0), Band(6, 3.0), Band(18, 2.0)}, 100, 0, 0},
      {"same-peak pair and an offset", {Band(6, 2.0), Band(6, 3.0), Band(18, 2.0)}, 100, 6, 3},
      // A leftover offset with its fixed pattern is a flat spectrum in every pixel, never a dye.
      {"two dyes and an offset", {Band(5, 2.0), Band(17, 2.0)}, 100, 10, 3},
      // Dim: the noise of each pixel is larger than the third dye's share of it.
      {"three dim dyes", {Band(4, 2.0), Band(11, 2.0), Band(18, 2.0)}, 25, 0, 0},
      {"five dyes", {Band(2, 1.5), Band(6.5, 1.5), Band(11, 1.5), Band(15.5, 1.5), Band(20, 1.5)}, 200, 4, 2},
      {"six dyes", {Band(1, 1.5), Band(5, 1.5), Band(9, 1.5), Band(13, 1.5), Band(17, 1.5), Band(21, 1.5)}, 200, 4, 2},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = Camera(c.spectra, c.photons, c.offset, c.pattern);
    std::vector<double> powers;
    EXPECT_EQ(Count(f, &powers), static_cast<int>(c.spectra.size()));
    ASSERT_EQ(powers.size(), static_cast<std::size_t>(kChannels));
    EXPECT_TRUE(std::is_sorted(powers.rbegin(), powers.rend()));
  }
}

TEST(CountAboveNeighbourNoise, TheEigenvaluesAloneTakeTheOffsetForADye) {
  // The cases the neighbour noise is for: the fit of the eigenvalues' own
  // noise level takes the offset's flat spectrum for a dye.
  const Frame f = Camera({Band(5, 2.0), Band(17, 2.0)}, 100, 10, 3);
  unmix::SpectralSubspace subspace;
  ASSERT_EQ(unmix::FindSubspace(f.Table(), unmix::kMaxRefinedComponents, subspace), 0);
  EXPECT_GT(unmix::ChooseComponentCount(subspace, 2, unmix::kMaxRefinedComponents), 2);
  EXPECT_EQ(Count(f), 2);
}

TEST(CountAboveNeighbourNoise, LeavesTheCountToTheCallerWhereNeighboursCannotTell) {
  const Frame f = Camera({Band(4, 2.0), Band(11, 2.0), Band(18, 2.0)}, 200, 0, 0);
  // Pixels in a random order: neighbours share nothing but the cube's spread.
  Frame shuffled = f;
  std::vector<std::size_t> order(static_cast<std::size_t>(kSize * kSize));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (std::size_t p = 0; p < order.size(); ++p)
    for (int c = 0; c < kChannels; ++c)
      shuffled.values[p * kChannels + static_cast<std::size_t>(c)] =
          f.values[order[p] * kChannels + static_cast<std::size_t>(c)];
  shuffled.table.assign(shuffled.values.begin(), shuffled.values.end());
  EXPECT_EQ(Count(f), 3);
  EXPECT_EQ(Count(shuffled), 0);

  // A cube without noise, no neighbour, or noise of another size.
  const Frame clean = Camera({Band(4, 2.0), Band(18, 2.0)}, 0, 50, 0);
  EXPECT_EQ(Count(clean), 0);
  EXPECT_TRUE(unmix::NeighbourNoise(f.values.data(), 1, 1, kChannels, 1).empty());
  EXPECT_EQ(unmix::CountAboveNeighbourNoise(f.Table(), std::vector<double>(4, 1.0), 2, 8), 0);
  // One pixel wide: the neighbours are those below.
  const std::vector<double> column = unmix::NeighbourNoise(f.values.data(), kSize * kSize, 1, kChannels, 1);
  ASSERT_EQ(column.size(), static_cast<std::size_t>(kChannels * kChannels));
  EXPECT_GT(column[0], 0.0);
}

}  // namespace
