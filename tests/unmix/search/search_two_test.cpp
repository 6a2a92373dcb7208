#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/engine/run_stages.h"
#include "unmix/search/search_two.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

constexpr int kSize = 64;
constexpr int kChannels = 32;

// A smooth emission-like bell with peak 1 at `peak`.
std::vector<double> Bell(double peak, double width) {
  std::vector<double> s(kChannels);
  for (int ch = 0; ch < kChannels; ++ch) s[ch] = std::exp(-0.5 * (ch - peak) * (ch - peak) / (width * width));
  return s;
}

struct Patch {
  int x0, y0, side;
  bool Holds(int x0Region, int x1Region, int y0Region, int y1Region) const {
    return x0Region >= x0 && x1Region <= x0 + side && y0Region >= y0 && y1Region <= y0 + side;
  }
};

// Two pure 12 x 12 patches, a band of mixtures below them, dark background
// with a little noise everywhere (fixed seed).
struct TwoSpectraCube {
  std::vector<double> spectra[2] = {Bell(8, 3.5), Bell(22, 4)};
  Patch patches[2] = {{6, 6, 12}, {44, 8, 12}};
  UnmixParams params = SmallParams(kSize, kSize, kChannels, 2);
  PlaneSet channels;

  TwoSpectraCube() {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 4.0);
    channels = MakeChannels(params, [&](int x, int y, int ch) {
      double a[2] = {0, 0};
      for (int k = 0; k < 2; ++k)
        if (patches[k].Holds(x, x + 1, y, y + 1)) a[k] = 2000;
      if (y >= 32 && y < 60) {
        const double share = (x + 0.5) / kSize;  // never pure
        a[0] = 1500 * share;
        a[1] = 1500 * (1 - share);
      }
      const double v = 2 + a[0] * spectra[0][ch] + a[1] * spectra[1][ch] + noise(rng);
      return v < 0 ? 0.0 : std::round(v);
    });
  }
};

TEST(SearchTwoComponents, RegionsLandOnThePurePatchesWithTheirSpectra) {
  TwoSpectraCube cube;
  cube.params.method = 6;  // no solver: abundance planes stay zero
  PlaneSet spectra = AllocPlaneSet(kChannels, 2);
  PlaneSet abundances = AllocPlaneSet(2, kSize * kSize);
  platform::StringConsole console;
  MessageSink sink(console);
  SearchTargets found;
  PureRegions regions;
  EXPECT_EQ(SearchTwoComponents(cube.params, cube.channels, found, sink), 1);
  EXPECT_EQ(SolveAtTargets(cube.params, cube.channels, std::move(found), regions, spectra, abundances, sink), 1);
  EXPECT_EQ(console.Text(), "");

  // The order of the components is the solver stage's business; match
  // each found component to the patch its region lies in.
  bool used[2] = {false, false};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const PureRegions& p = regions;
    EXPECT_EQ(p.x1[k] - p.x0[k], 4);
    EXPECT_EQ(p.y1[k] - p.y0[k], 4);
    // The chosen pixel sits a margin in from the region's first corner; the
    // region itself may overhang a patch edge onto the dark background.
    const int x = p.x0[k] + 2, y = p.y0[k] + 2;
    int patch = -1;
    for (int t = 0; t < 2; ++t)
      if (cube.patches[t].Holds(x, x + 1, y, y + 1)) patch = t;
    ASSERT_NE(patch, -1) << "pixel " << x << ", " << y << " is on no pure patch";
    EXPECT_FALSE(used[patch]);
    used[patch] = true;
    double peak = 0.0;
    for (int ch = 0; ch < kChannels; ++ch) {
      peak = std::max(peak, spectra[ch][k]);
      // A region overhanging onto the background keeps at least a quarter
      // of the patch: background 2 and noise 4 then weigh at most about
      // 0.004 and 0.002 (one sigma) against the peak.
      EXPECT_NEAR(spectra[ch][k], cube.spectra[patch][static_cast<std::size_t>(ch)], 0.02) << "channel " << ch;
    }
    EXPECT_EQ(peak, 1.0);
  }
  for (std::int64_t i = 0; i < kSize * kSize; ++i) ASSERT_EQ(abundances[0][i] + abundances[1][i], 0.0);
}

TEST(SearchTwoComponents, FailuresLeaveTheTablesAlone) {
  struct Case {
    const char* name;
    int components;
    double value;  // every channel of every pixel
    const char* message;
  };
  const Case kCases[] = {
      {"too_few_components", 1, 1000, ""},
      {"no_bright_sample", 2, 0, kNoBrightSampleForBands},
      // Bright enough to score the bands but every pixel saturated.
      {"no_direction_sample", 2, -1, kNoDirectionSample},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(16, 16, 16, c.components);
    PlaneSet channels = MakeChannels(params, [&](int, int y, int ch) {
      if (c.value >= 0) return c.value;
      // Alternate sampled lines differ, so kept samples of both kinds exist.
      return (ch < 8) == (y % 4 == 0) ? 4000.0 : 3800.0;
    });
    PlaneSet spectra = AllocPlaneSet(16, 2);
    PlaneSet abundances = AllocPlaneSet(2, 256);
    platform::StringConsole console;
    MessageSink sink(console);
    SearchTargets found;
    EXPECT_EQ(SearchTwoComponents(params, channels, found, sink), -1);
    EXPECT_EQ(found.count, 0);
    EXPECT_EQ(console.Text(), c.message);
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(spectra[ch][0] + spectra[ch][1], 0.0);
  }
}

}  // namespace
}  // namespace unmix
