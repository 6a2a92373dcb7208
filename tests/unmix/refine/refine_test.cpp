#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/worker_limits.h"
#include "unmix/refine/auto_threshold.h"
#include "unmix/refine/component_choice.h"
#include "unmix/refine/fit_diagnostics.h"
#include "unmix/refine/refine_spectra.h"
#include "unmix/refine/spectral_subspace.h"
#include "unmix/refine/unimodal_polish.h"

namespace {

constexpr int kChannels = 24;

// A narrow emission band, peak 1, exactly zero beyond `reach` channels of it:
// each dye then has channels where only the others emit.
std::vector<double> Band(double peak, double width, double reach) {
  std::vector<double> s(kChannels);
  for (int c = 0; c < kChannels; ++c)
    s[static_cast<std::size_t>(c)] =
        std::fabs(c - peak) > reach ? 0.0 : std::exp(-0.5 * ((c - peak) / width) * ((c - peak) / width));
  return s;
}

// Pixels mixed from `spectra` with random shares (at most `purity` of one
// dye), a brightness of 500 ... 1500 and Gaussian noise of `noise`; 8 pure
// pixels of each dye first when `pure`.
struct Mixture {
  std::vector<std::vector<double>> spectra;
  std::vector<double> values;  // pixels x channels
  std::int64_t pixels = 0;
  unmix::PixelTable Table() const { return {values.data(), pixels, kChannels}; }
  std::vector<double> Truth() const {  // channels x k
    const auto k = spectra.size();
    std::vector<double> t(kChannels * k);
    for (int c = 0; c < kChannels; ++c)
      for (std::size_t j = 0; j < k; ++j)
        t[static_cast<std::size_t>(c) * k + j] = spectra[j][static_cast<std::size_t>(c)];
    return t;
  }
};

Mixture Mix(const std::vector<std::vector<double>>& spectra, std::int64_t pixels, double purity, double noise,
            bool pure, unsigned seed = 7) {
  Mixture m{spectra, {}, pixels};
  const int k = static_cast<int>(spectra.size());
  std::mt19937 rng(seed);
  std::gamma_distribution<double> gamma(0.3, 1.0);
  std::uniform_real_distribution<double> bright(500.0, 1500.0);
  std::normal_distribution<double> gauss(0.0, noise);
  m.values.assign(static_cast<std::size_t>(pixels * kChannels), 0.0);
  for (std::int64_t p = 0; p < pixels; ++p) {
    std::vector<double> share(static_cast<std::size_t>(k));
    double sum = 0.0;
    for (double& f : share) sum += f = gamma(rng) + 1e-9;
    const double p0 = (purity - 1.0 / k) / (1.0 - 1.0 / k);
    for (double& f : share) f = p0 * (f / sum) + (1.0 - p0) / k;
    if (pure && p < 8 * k)
      for (int j = 0; j < k; ++j) share[static_cast<std::size_t>(j)] = j == p / 8 ? 1.0 : 0.0;
    const double b = bright(rng);
    for (int c = 0; c < kChannels; ++c) {
      double v = 0.0;
      for (int j = 0; j < k; ++j)
        v += b * share[static_cast<std::size_t>(j)] * spectra[static_cast<std::size_t>(j)][static_cast<std::size_t>(c)];
      m.values[static_cast<std::size_t>(p * kChannels + c)] = v + (noise > 0.0 ? gauss(rng) : 0.0);
    }
  }
  return m;
}

// Largest angle between each true spectrum and the found one closest to it.
double WorstAngle(const std::vector<double>& found, const std::vector<double>& truth, int k) {
  double worst = 0.0;
  for (int j = 0; j < k; ++j) {
    double best = 90.0;
    for (int i = 0; i < k; ++i) {
      std::vector<double> a(kChannels * 2), b(kChannels * 2);
      for (int c = 0; c < kChannels; ++c) {
        a[static_cast<std::size_t>(c) * 2] = found[static_cast<std::size_t>(c * k + i)];
        b[static_cast<std::size_t>(c) * 2] = truth[static_cast<std::size_t>(c * k + j)];
      }
      best = std::min(best, unmix::SpectralAngle(a, b, kChannels, 2, 0));
    }
    worst = std::max(worst, best);
  }
  return worst;
}

std::vector<std::vector<double>> ThreeBands() { return {Band(4, 1.5, 5), Band(11, 1.5, 5), Band(18, 1.5, 5)}; }

unmix::RefinedSpectra Refined(const Mixture& m, int k, const std::vector<double>* start = nullptr) {
  unmix::SpectralSubspace subspace;
  EXPECT_EQ(unmix::FindSubspace(m.Table(), k, subspace), 0);
  unmix::RefinedSpectra refined;
  EXPECT_EQ(unmix::RefineSpectra(m.Table(), subspace, k, start, unmix::RefineSettings{}, refined), 0);
  return refined;
}

TEST(RefineSpectra, RecoversExactMixturesFromTheirExtremePixels) {
  struct Case {
    const char* name;
    double purity;
    bool pure;
  };
  const Case kCases[] = {{"pure pixels", 1.0, true}, {"purest pixel 80 %", 0.8, false}, {"purest 60 %", 0.6, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Mixture m = Mix(ThreeBands(), 3000, c.purity, 0.0, c.pure);
    const unmix::RefinedSpectra refined = Refined(m, 3);
    EXPECT_FALSE(refined.fromStart);
    EXPECT_LT(WorstAngle(refined.spectra, m.Truth(), 3), 0.05);
    for (int j = 0; j < 3; ++j) {
      double peak = 0.0;
      for (int ch = 0; ch < kChannels; ++ch)
        peak = std::max(peak, refined.spectra[static_cast<std::size_t>(ch * 3 + j)]);
      EXPECT_DOUBLE_EQ(peak, 1.0);
    }
  }
}

TEST(RefineSpectra, ImprovesAMixedStartOnANoisyCube) {
  const Mixture m = Mix(ThreeBands(), 4000, 0.8, 5.0, false);
  // The start a search for the purest pixels gives: the cube's own corners,
  // each still a tenth of each other dye.
  std::vector<double> start = m.Truth();
  for (int c = 0; c < kChannels; ++c)
    for (int j = 0; j < 3; ++j)
      start[static_cast<std::size_t>(c * 3 + j)] = 0.8 * m.Truth()[static_cast<std::size_t>(c * 3 + j)] +
                                                   0.1 * m.Truth()[static_cast<std::size_t>(c * 3 + (j + 1) % 3)] +
                                                   0.1 * m.Truth()[static_cast<std::size_t>(c * 3 + (j + 2) % 3)];
  const double before = WorstAngle(start, m.Truth(), 3);
  const unmix::RefinedSpectra refined = Refined(m, 3, &start);
  EXPECT_TRUE(refined.fromStart);
  EXPECT_GT(before, 5.0);
  EXPECT_LT(WorstAngle(refined.spectra, m.Truth(), 3), 1.0);
}

// A narrow band inside a wide one never lets the wide one reach zero: moved
// out until it stops being one band, it would lose the narrow band's share
// of its own light. With pure pixels of both it must stay where they are.
TEST(RefineSpectra, KeepsABandThatLiesInsideAnotherWhereItsDataEnds) {
  const std::vector<std::vector<double>> nested{Band(11, 4.0, 30), Band(12, 1.2, 3)};
  for (const unsigned seed : {1u, 4u, 7u}) {
    SCOPED_TRACE(seed);
    const Mixture m = Mix(nested, 4000, 1.0, 2.0, true, seed);
    EXPECT_LT(WorstAngle(Refined(m, 2).spectra, m.Truth(), 2), 1.0);
  }
}

// The closest single band: worked by hand (a rise, then a fall; where two
// splits fit equally the first is kept; weights move the band's top; values
// below zero end at zero).
TEST(UnimodalFit, ClosestSingleBand) {
  struct Case {
    const char* name;
    std::vector<double> values, weights, band;
  };
  const Case kCases[] = {
      {"one band stays", {0.0, 0.5, 1.0, 0.25, 0.0}, {1, 1, 1, 1, 1}, {0.0, 0.5, 1.0, 0.25, 0.0}},
      {"two peaks, equal weights", {0.0, 1.0, 0.5, 1.0, 0.0}, {1, 1, 1, 1, 1}, {0.0, 1.0, 0.75, 0.75, 0.0}},
      {"two peaks, the second weighed more", {0.0, 1.0, 0.5, 1.0, 0.0}, {1, 1, 1, 3, 1}, {0.0, 0.75, 0.75, 1.0, 0.0}},
      {"below zero", {-1.0, 2.0, -1.0}, {1, 1, 1}, {0.0, 2.0, 0.0}},
      {"rising only", {0.0, 2.0, 1.0, 3.0}, {1, 1, 1, 1}, {0.0, 1.5, 1.5, 3.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = c.values;
    unmix::UnimodalFit(values, c.weights);
    ASSERT_EQ(values.size(), c.band.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.band[i], 1e-12) << i;
  }
}

// A start that borrowed part of another dye's band (two peaks) is polished
// back to the dye's own band, noise or not; a start already right stays right.
TEST(PolishUnimodal, GivesBackTheBandAStartBorrowed) {
  const std::vector<double> scale(kChannels, 1.0);
  for (const double noise : {0.0, 5.0}) {
    SCOPED_TRACE(noise);
    const Mixture m = Mix(ThreeBands(), 4000, 1.0, noise, true);
    std::vector<double> start = m.Truth();
    for (int c = 0; c < kChannels; ++c)
      start[static_cast<std::size_t>(c * 3)] += 0.4 * m.Truth()[static_cast<std::size_t>(c * 3 + 2)];
    EXPECT_GT(WorstAngle(start, m.Truth(), 3), 10.0);
    std::vector<double> polished = start;
    ASSERT_TRUE(unmix::PolishUnimodal(m.Table(), scale, 3, 30, 0.0, 8192, polished));
    EXPECT_LT(WorstAngle(polished, m.Truth(), 3), noise > 0.0 ? 1.0 : 0.1);
    std::vector<double> right = m.Truth();
    ASSERT_TRUE(unmix::PolishUnimodal(m.Table(), scale, 3, 30, 0.0, 8192, right));
    EXPECT_LT(WorstAngle(right, m.Truth(), 3), noise > 0.0 ? 0.5 : 1e-4);
  }
  std::vector<double> zeros(kChannels * 3, 0.0);
  EXPECT_FALSE(unmix::PolishUnimodal(Mix(ThreeBands(), 100, 1.0, 0.0, true).Table(), scale, 3, 5, 0.0, 8192, zeros));
}

// Every sum over the pixels is kept per fixed piece and added in piece order:
// the subspace, the threshold, the spectra and the diagnostics keep their
// bits whatever the worker count, run after run.
TEST(RefineSpectra, SameBitsForAnyWorkerCount) {
  const Mixture m = Mix(ThreeBands(), 5000, 0.8, 5.0, false);
  const auto everything = [&] {
    std::vector<double> out;
    unmix::SpectralSubspace subspace;
    EXPECT_EQ(unmix::FindSubspace(m.Table(), 3, subspace), 0);
    out.insert(out.end(), subspace.eigenvalues.begin(), subspace.eigenvalues.end());
    out.insert(out.end(), subspace.scale.begin(), subspace.scale.end());
    out.push_back(unmix::AutoThreshold(m.Table(), 3, 4096, subspace.scale));
    unmix::RefinedSpectra refined;
    EXPECT_EQ(unmix::RefineSpectra(m.Table(), subspace, 3, nullptr, unmix::RefineSettings{}, refined), 0);
    out.insert(out.end(), refined.spectra.begin(), refined.spectra.end());
    unmix::FitDiagnostics fit;
    EXPECT_EQ(unmix::DiagnoseFit(m.Table(), subspace, refined.spectra, 3, fit), 0);
    out.push_back(fit.residualToNoise);
    out.push_back(fit.negativeFraction);
    return out;
  };
  std::vector<double> one;
  {
    const test_support::ScopedWorkerLimit limit(1);
    one = everything();
  }
  test_support::ForEachWorkerLimit([&] {
    for (int run = 0; run < 2; ++run) {
      const std::vector<double> again = everything();
      ASSERT_EQ(again.size(), one.size());
      for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(again[i]), std::bit_cast<std::uint64_t>(one[i])) << i;
    }
  });
}

TEST(RefineSpectra, RefusesWhatHoldsNoAnswer) {
  unmix::SpectralSubspace subspace;
  const Mixture zeros{ThreeBands(), std::vector<double>(100 * kChannels, 0.0), 100};
  EXPECT_EQ(unmix::FindSubspace(zeros.Table(), 3, subspace), -1);

  Mixture nan = Mix(ThreeBands(), 100, 1.0, 1.0, true);
  nan.values[17] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(unmix::FindSubspace(nan.Table(), 3, subspace), -1);

  const Mixture few = Mix(ThreeBands(), 2, 1.0, 1.0, true);
  ASSERT_EQ(unmix::FindSubspace(few.Table(), 3, subspace), 0);
  unmix::RefinedSpectra refined;
  EXPECT_EQ(unmix::RefineSpectra(few.Table(), subspace, 3, nullptr, unmix::RefineSettings{}, refined), -1);

  const Mixture narrow{ThreeBands(), std::vector<double>(100 * 5, 1.0), 100};
  const unmix::PixelTable fiveChannels{narrow.values.data(), 100, 5};
  EXPECT_EQ(unmix::FindSubspace(fiveChannels, 3, subspace), -1);  // no channels left for the noise

  // Two dyes of one spectrum cannot come out as two spectra.
  const Mixture same = Mix({Band(8, 2, 6), Band(8, 2, 6)}, 500, 1.0, 0.0, true);
  ASSERT_EQ(unmix::FindSubspace(same.Table(), 2, subspace), 0);
  EXPECT_EQ(unmix::RefineSpectra(same.Table(), subspace, 2, nullptr, unmix::RefineSettings{}, refined), -1);
}

TEST(ComponentChoice, FindsTheCountOfANoisyCube) {
  for (int k = 2; k <= 5; ++k) {
    SCOPED_TRACE(k);
    std::vector<std::vector<double>> spectra;
    for (int j = 0; j < k; ++j) spectra.push_back(Band(2.0 + 4.5 * j, 1.5, 30));
    const Mixture m = Mix(spectra, 6000, 1.0, 10.0, false);
    unmix::SpectralSubspace subspace;
    ASSERT_EQ(unmix::FindSubspace(m.Table(), 6, subspace), 0);
    std::vector<double> residuals;
    EXPECT_EQ(unmix::ChooseComponentCount(subspace, 2, 6, &residuals), k);
    ASSERT_EQ(residuals.size(), 5u);
    // Too few components leave signal in the residual; enough leave noise.
    EXPECT_NEAR(residuals[static_cast<std::size_t>(k - 2)], 1.0, 0.1);
    if (k > 2) {
      EXPECT_GT(residuals[static_cast<std::size_t>(k - 3)], 2.0);
    }
  }
}

TEST(FitDiagnostics, TellsAGoodFitFromAMissingComponent) {
  const Mixture m = Mix(ThreeBands(), 4000, 0.9, 10.0, false);
  unmix::SpectralSubspace subspace;
  ASSERT_EQ(unmix::FindSubspace(m.Table(), 3, subspace), 0);
  unmix::FitDiagnostics good, missing;
  ASSERT_EQ(unmix::DiagnoseFit(m.Table(), subspace, m.Truth(), 3, good), 0);
  EXPECT_NEAR(good.residualToNoise, 1.0, 0.15);
  EXPECT_LT(good.negativeFraction, 0.05);
  std::vector<double> two;
  for (int c = 0; c < kChannels; ++c)
    for (int j = 0; j < 2; ++j) two.push_back(m.Truth()[static_cast<std::size_t>(c * 3 + j)]);
  ASSERT_EQ(unmix::DiagnoseFit(m.Table(), subspace, two, 2, missing), 0);
  EXPECT_GT(missing.residualToNoise, 10.0);

  std::vector<double> dependent = m.Truth();
  for (int c = 0; c < kChannels; ++c)
    dependent[static_cast<std::size_t>(c * 3 + 2)] = 2.0 * dependent[static_cast<std::size_t>(c * 3)];
  EXPECT_EQ(unmix::DiagnoseFit(m.Table(), subspace, dependent, 3, missing), -1);
}

TEST(AutoThreshold, FollowsTheBrightnessOfTheCubeAboveItsNoise) {
  const Mixture bright = Mix(ThreeBands(), 3000, 1.0, 0.0, true);
  Mixture dim = bright;
  for (double& v : dim.values) v /= 5.0;
  const std::vector<double> quiet(kChannels, 1.0);
  const double high = unmix::AutoThreshold(bright.Table(), 3, 4096, quiet);
  const double low = unmix::AutoThreshold(dim.Table(), 3, 4096, quiet);
  EXPECT_GT(high, 0.0);
  EXPECT_NEAR(low, high / 5.0, 1e-12);
  // Noise as strong as the dim cube's signal: the threshold stays above it.
  const std::vector<double> loud(kChannels, 400.0);
  EXPECT_GT(unmix::AutoThreshold(dim.Table(), 3, 4096, loud), 2.0 * low);
  const unmix::PixelTable none{nullptr, 0, kChannels};
  EXPECT_EQ(unmix::AutoThreshold(none, 3, 4096, quiet), 0.0);
}

}  // namespace
