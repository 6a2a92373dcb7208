#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tolvaran/tolvaran.h"

namespace {

constexpr int kWidth = 64, kHeight = 48, kChannels = 20;

// Three dyes in smooth stripes with pure patches, photon noise.
std::vector<std::uint16_t> Cube(int dyes, double scale = 1.0) {
  std::vector<std::uint16_t> cube(static_cast<std::size_t>(kWidth * kHeight * kChannels));
  std::mt19937 rng(3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::vector<double> share(static_cast<std::size_t>(dyes));
      double sum = 0.0;
      // Each weight is 1 plus a sine, so between 0 and 2, and the sum later scales them to shares
      // of 1. At x = 0, y = 0 three dyes get a third each.
      for (int j = 0; j < dyes; ++j)
        sum += share[static_cast<std::size_t>(j)] = 1.0 + std::sin(0.1 * x * (j + 1) + 0.2 * y * j);
      for (int j = 0; j < dyes; ++j) {
        share[static_cast<std::size_t>(j)] /= sum;
        // The top eight rows hold single-dye blocks instead. With three dyes 64 / 3 = 21, so
        // columns 0 to 20, 21 to 41 and 42 to 62 are pure, and column 63 matches no dye and stays
        // dark.
        if (y < 8) share[static_cast<std::size_t>(j)] = x / (kWidth / dyes) == j ? 1.0 : 0.0;
      }
      for (int c = 0; c < kChannels; ++c) {
        double v = 0.0;
        for (int j = 0; j < dyes; ++j) {
          // Peak centres spread evenly from channel 3 to 17: 3, 10 and 17 for three dyes. The
          // division needs at least two dyes.
          const double d = (c - (3.0 + 14.0 * j / (dyes - 1))) / 1.8;
          v += scale * 2000.0 * share[static_cast<std::size_t>(j)] * std::exp(-0.5 * d * d);
        }
        std::poisson_distribution<int> photons(v);
        cube[static_cast<std::size_t>((y * kWidth + x) * kChannels + c)] =
            static_cast<std::uint16_t>(v > 0.0 ? photons(rng) : 0);
      }
    }
  return cube;
}

// The view holds a bare pointer, so the cube must outlive it. Lines come before columns.
tolvaran::CubeView View(const std::vector<std::uint16_t>& cube) { return {cube.data(), kHeight, kWidth, kChannels}; }

TEST(FindRefinedSpectra, RefusesWhatItCannotTake) {
  const auto cube = Cube(3);
  struct Case {
    const char* name;
    int components;
    bool autoComponents;
    int maxComponents;
    bool refine = true;
    int maxGrey = 4096;
  };
  // Five to eight components are the refinement's alone: the fixed search finds at most four.
  const Case kCases[] = {{"one component", 1, false, 4},
                         {"nine without auto", 9, false, 4},
                         {"five, fixed search alone", 5, false, 4, false},
                         {"auto up to nine", 2, true, 9},
                         {"auto up to one", 2, true, 1},
                         // The whole run refuses a grey scale of 0 or below, and so does the refined one.
                         {"grey scale 0", 3, false, 4, true, 0},
                         {"grey scale below 0, auto", 2, true, 4, true, -5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tolvaran::Options options;
    options.components = c.components;
    options.maxGrey = c.maxGrey;
    tolvaran::RefineOptions refine;
    refine.autoComponents = c.autoComponents;
    refine.maxComponents = c.maxComponents;
    refine.refine = c.refine;
    const auto result = tolvaran::FindRefinedSpectra(View(cube), options, refine);
    EXPECT_EQ(result.outcome, tolvaran::Outcome::kRefused);
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.messages.empty());
    if (c.maxGrey <= 0) {
      EXPECT_EQ(result.messages, tolvaran::Unmix(View(cube), options).messages);
    }
  }
  tolvaran::CubeView empty = View(cube);
  empty.values = nullptr;
  EXPECT_EQ(tolvaran::FindRefinedSpectra(empty, {}, {}).outcome, tolvaran::Outcome::kRefused);
  tolvaran::CubeView few = View(cube);
  few.channels = 5;  // 3 components and the noise need more
  few.width = 64 * 4;
  tolvaran::Options three;
  three.components = 3;
  EXPECT_EQ(tolvaran::FindRefinedSpectra(few, three, {}).outcome, tolvaran::Outcome::kRefused);
}

TEST(FindRefinedSpectra, AutomaticCountThresholdAndDiagnostics) {
  for (int dyes = 2; dyes <= 4; ++dyes) {
    SCOPED_TRACE(dyes);
    const auto cube = Cube(dyes);
    tolvaran::RefineOptions refine;
    refine.autoComponents = true;
    refine.autoThreshold = true;
    const auto result = tolvaran::FindRefinedSpectra(View(cube), {}, refine);
    ASSERT_EQ(result.status, 0) << result.messages;
    EXPECT_EQ(result.components, dyes);
    EXPECT_EQ(result.spectra.size(), static_cast<std::size_t>(kChannels * dyes));
    const auto& d = result.diagnostics;
    EXPECT_GT(d.threshold, 0.0);
    // Three residuals whatever the number of dyes: counts that weren't chosen are reported too.
    EXPECT_EQ(d.residualByCount.size(), 3u);
    EXPECT_LT(d.residualToNoise, 1.5);
    EXPECT_GE(d.negativeFraction, 0.0);
    EXPECT_LE(d.negativeFraction, 1.0);
    EXPECT_TRUE(d.fixedFound) << result.messages << d.threshold;
    EXPECT_EQ(d.anglesToFixed.size(), static_cast<std::size_t>(dyes));
    EXPECT_NE(d.summary.find(std::to_string(dyes) + " components (auto)"), std::string::npos) << d.summary;
  }
}

TEST(FindRefinedSpectra, WithoutRefiningGivesTheFixedSearchAndASameRunGivesTheSameBits) {
  const auto cube = Cube(3);
  tolvaran::Options options;
  options.components = 3;
  options.threshold = 0.05;
  tolvaran::RefineOptions fixedOnly;
  fixedOnly.refine = false;
  const auto fixed = tolvaran::FindRefinedSpectra(View(cube), options, fixedOnly);
  const auto plain = tolvaran::FindSpectra(View(cube), options);
  ASSERT_EQ(fixed.status, 0);
  EXPECT_EQ(fixed.spectra, plain.spectra);
  EXPECT_EQ(fixed.diagnostics.threshold, 0.05);
  // The result is the fixed search itself, so its angles to that search are exactly 0, not merely
  // small.
  for (double angle : fixed.diagnostics.anglesToFixed) EXPECT_EQ(angle, 0.0);

  const auto first = tolvaran::FindRefinedSpectra(View(cube), options, {});
  const auto second = tolvaran::FindRefinedSpectra(View(cube), options, {});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.spectra, second.spectra);
  EXPECT_EQ(first.diagnostics.summary, second.diagnostics.summary);
}

TEST(FindRefinedSpectra, ADimCubeNeedsTheAutomaticThreshold) {
  const auto cube = Cube(2, 0.1);  // peaks near 200 of 4096: below the default threshold
  tolvaran::Options options;
  tolvaran::RefineOptions fixedOnly;
  fixedOnly.refine = false;
  EXPECT_FALSE(tolvaran::FindRefinedSpectra(View(cube), options, fixedOnly).diagnostics.fixedFound);
  // Nothing else changes between the two runs, so finding the spectra now is due to the automatic
  // threshold alone.
  fixedOnly.autoThreshold = true;
  const auto automatic = tolvaran::FindRefinedSpectra(View(cube), options, fixedOnly);
  EXPECT_TRUE(automatic.diagnostics.fixedFound);
  EXPECT_LT(automatic.diagnostics.threshold, 0.1);
}

// A camera cube as users have it after subtracting the offset: photons of
// `dyes` bands (centre, width in channels; a width above 20 is broad
// autofluorescence), Gaussian read noise, rounded and clipped at zero.
// Layout: pure patches of each dye in smooth mixtures above a dark strip
// (or, without `dark`, a scene lit everywhere), or (stripes) columns one
// pixel wide, each pure, dye after dye.
struct Band {
  double centre, width;
};
struct CameraCube {
  int height = 64, width = 64, channels = 16;
  std::vector<std::uint16_t> values;
  std::vector<double> truth;  // channels x dyes, row by row
};
CameraCube Camera(const std::vector<Band>& dyes, double photons, double readNoise, bool stripes, int channels,
                  bool dark = true) {
  CameraCube cube;
  cube.channels = channels;
  const int k = static_cast<int>(dyes.size());
  const auto kk = static_cast<std::size_t>(k);
  cube.truth.assign(static_cast<std::size_t>(channels) * kk, 0.0);
  for (int c = 0; c < channels; ++c)
    for (int j = 0; j < k; ++j) {
      const double d = (c - dyes[static_cast<std::size_t>(j)].centre) / dyes[static_cast<std::size_t>(j)].width;
      cube.truth[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] = std::exp(-0.5 * d * d);
    }
  std::mt19937 rng(11);
  std::normal_distribution<double> read(0.0, readNoise);
  cube.values.resize(static_cast<std::size_t>(cube.height * cube.width * channels));
  std::vector<double> share(kk);
  for (int y = 0; y < cube.height; ++y)
    for (int x = 0; x < cube.width; ++x) {
      double sum = 0.0;
      for (int j = 0; j < k; ++j) {
        double& v = share[static_cast<std::size_t>(j)];
        if (stripes) v = x % k == j ? 1.0 : 0.0;
        else v = std::exp(1.5 * std::sin(0.11 * x * (j + 1) + 0.17 * y * (k - j)));
        sum += v;
      }
      const bool patch = !stripes && y >= 4 && y < 12 && x / 10 < k && x % 10 >= 2;
      for (int j = 0; j < k; ++j) {
        share[static_cast<std::size_t>(j)] /= sum;
        if (patch) share[static_cast<std::size_t>(j)] = x / 10 == j ? 1.0 : 0.0;
      }
      const double brightness = stripes || patch               ? 1.0
                                : dark && y >= cube.height - 8 ? 0.0
                                                               : 0.4 + 0.6 * y / cube.height;
      for (int c = 0; c < channels; ++c) {
        double mean = 0.0;
        for (int j = 0; j < k; ++j)
          mean += photons * brightness * share[static_cast<std::size_t>(j)] *
                  cube.truth[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)];
        std::poisson_distribution<int> light(mean);
        const double grey = std::round((mean > 0.0 ? light(rng) : 0) + read(rng));
        cube.values[static_cast<std::size_t>((y * cube.width + x) * channels + c)] =
            static_cast<std::uint16_t>(std::clamp(grey, 0.0, 4095.0));
      }
    }
  return cube;
}

// The mean angle (degrees) between found and true spectra, each true one
// paired with the closest found one not yet taken, in the order found.
double MeanAngle(const std::vector<double>& found, const std::vector<double>& truth, int channels, int k) {
  const auto kk = static_cast<std::size_t>(k);
  std::vector<bool> taken(kk, false);
  double total = 0.0;
  for (int t = 0; t < k; ++t) {
    double best = 180.0;
    int which = 0;
    for (int f = 0; f < k; ++f) {
      if (taken[static_cast<std::size_t>(f)]) continue;
      double ab = 0.0, aa = 0.0, bb = 0.0;
      for (int c = 0; c < channels; ++c) {
        const double a = found[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(f)];
        const double b = truth[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(t)];
        ab += a * b;
        aa += a * a;
        bb += b * b;
      }
      const double angle = std::acos(std::clamp(ab / std::sqrt(aa * bb), -1.0, 1.0)) * 57.29577951308232;
      if (angle < best) {
        best = angle;
        which = f;
      }
    }
    taken[static_cast<std::size_t>(which)] = true;
    total += best;
  }
  return total / k;
}

// Cubes where one pixel at a time is mostly noise: the spectra must come
// from more than one pixel's worth of photons, and the floor that clipping
// at zero leaves must not be taken for light; one-pixel-wide pure columns
// must keep their purity (neighbours across a step are not averaged in);
// a scene lit everywhere has no floor to take, and its spectra's dim tails
// are light, not noise.
TEST(FindRefinedSpectra, DimClippedCubesAndOnePixelStripes) {
  struct Case {
    const char* name;
    std::vector<Band> dyes;
    double photons, readNoise;
    bool stripes;
    int channels;
    double maxAngle;  // degrees
    bool dark = true;
  };
  const Case kCases[] = {
      {"dim pair with near peaks", {{6.0, 1.6}, {9.0, 1.6}}, 25.0, 1.6, false, 16, 3.0},
      {"dim pair with one peak, one band wider", {{7.0, 1.4}, {7.5, 2.6}}, 40.0, 1.6, false, 16, 4.0},
      {"dim dyes beside broad autofluorescence", {{4.0, 1.5}, {11.0, 1.5}, {8.0, 30.0}}, 20.0, 2.5, false, 16, 5.0},
      {"dim dye inside a broad band", {{6.0, 1.5}, {9.0, 12.0}}, 25.0, 2.5, false, 16, 4.0},
      {"bright one-pixel stripes", {{8.0, 2.0}, {12.0, 2.0}}, 400.0, 1.6, true, 20, 1.0},
      {"pair in a scene without dark pixels", {{6.0, 1.6}, {10.0, 1.6}}, 60.0, 1.6, false, 16, 1.0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CameraCube cube = Camera(c.dyes, c.photons, c.readNoise, c.stripes, c.channels, c.dark);
    tolvaran::Options options;
    options.components = static_cast<int>(c.dyes.size());
    tolvaran::RefineOptions refine;
    refine.autoThreshold = true;
    const auto found =
        tolvaran::FindRefinedSpectra({cube.values.data(), cube.height, cube.width, cube.channels}, options, refine);
    ASSERT_EQ(found.status, 0) << found.messages;
    EXPECT_LT(MeanAngle(found.spectra, cube.truth, cube.channels, options.components), c.maxAngle);
  }
}

}  // namespace
