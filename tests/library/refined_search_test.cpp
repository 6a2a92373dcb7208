#include <gtest/gtest.h>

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
      for (int j = 0; j < dyes; ++j)
        sum += share[static_cast<std::size_t>(j)] = 1.0 + std::sin(0.1 * x * (j + 1) + 0.2 * y * j);
      for (int j = 0; j < dyes; ++j) {
        share[static_cast<std::size_t>(j)] /= sum;
        if (y < 8) share[static_cast<std::size_t>(j)] = x / (kWidth / dyes) == j ? 1.0 : 0.0;
      }
      for (int c = 0; c < kChannels; ++c) {
        double v = 0.0;
        for (int j = 0; j < dyes; ++j) {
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
    if (c.maxGrey <= 0) EXPECT_EQ(result.messages, tolvaran::Unmix(View(cube), options).messages);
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
  fixedOnly.autoThreshold = true;
  const auto automatic = tolvaran::FindRefinedSpectra(View(cube), options, fixedOnly);
  EXPECT_TRUE(automatic.diagnostics.fixedFound);
  EXPECT_LT(automatic.diagnostics.threshold, 0.1);
}

}  // namespace
