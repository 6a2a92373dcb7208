// The three- and four-component searches on cubes mixed from known spectra,
// one table for both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support/mixture_cube.h"
#include "unmix/core/messages.h"
#include "unmix/engine/run_stages.h"
#include "unmix/search/search_four.h"
#include "unmix/search/search_three.h"

namespace unmix {
namespace {

using Search = int (*)(const UnmixParams&, const PlaneSet&, SearchTargets&, MessageSink&, const GridBrightness*);

// One row of the table that drives each test here. The tests compare result k with spectrum k
// without matching them up first, so the order of the spectra matters.
struct SearchCase {
  const char* name;
  int components;
  Search search;
  std::vector<std::vector<double>> spectra;  // [component][channel], peaks ascending
  unsigned noiselessSeed;
  unsigned noisySeed;
};

// Returns a fresh table on each call; a row added here is run by each test below.
std::vector<SearchCase> Searches() {
  using test_support::Bell;
  return {
      {"three", 3, SearchThreeComponents, {Bell(32, 5.0, 3.0), Bell(32, 15.0, 3.5), Bell(32, 26.0, 3.0)}, 3, 11},
      {"four",
       4,
       SearchFourComponents,
       {Bell(32, 4.0, 2.5), Bell(32, 12.0, 2.5), Bell(32, 20.0, 2.5), Bell(32, 28.0, 2.5)},
       5,
       17},
  };
}

TEST(SearchThreeAndFourComponents, NoiselessCubePlacesEachRegionOnAPurePatch) {
  // Without noise every sample of a pure patch sits at one point, a hull
  // corner; equally near samples resolve to the first in scan order, the
  // patch's top-left pixel, with the region two pixels either side of it.
  for (const SearchCase& s : Searches()) {
    SCOPED_TRACE(s.name);
    platform::StringConsole console;
    MessageSink sink(console);
    test_support::MixtureCube cube = test_support::MakeMixtureCube(s.spectra, 0.0, s.noiselessSeed);
    PlaneSet spectra = AllocPlaneSet(32, s.components);
    PlaneSet abundances = AllocPlaneSet(s.components, 64 * 48);
    SearchTargets found;
    PureRegions regions;
    EXPECT_EQ(s.search(cube.params, cube.channels, found, sink, nullptr), 1);
    EXPECT_EQ(SolveAtTargets(cube.params, cube.channels, std::move(found), regions, spectra, abundances, sink), 1);
    for (int k = 0; k < s.components; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      EXPECT_EQ(regions.x0[k], test_support::MixtureCube::PatchColumn(k) - 2);
      EXPECT_EQ(regions.x1[k], test_support::MixtureCube::PatchColumn(k) + 2);
      EXPECT_EQ(regions.y0[k], test_support::MixtureCube::kPatchLine - 2);
      for (int ch = 0; ch < 32; ++ch) EXPECT_NEAR(spectra[ch][k], cube.spectra[k][ch], 1e-3) << "channel " << ch;
    }
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(SearchThreeAndFourComponents, NoisyCubeRecoversSpectraAndAbundances) {
  struct Method {
    const char* name;
    int method;
  };
  const Method kMethods[] = {{"least_squares", 1}, {"non_negative", 2}};
  for (const SearchCase& s : Searches()) {
    for (const Method& m : kMethods) {
      SCOPED_TRACE(std::string(s.name) + " " + m.name);
      platform::StringConsole console;
      MessageSink sink(console);
      test_support::MixtureCube cube = test_support::MakeMixtureCube(s.spectra, 8.0, s.noisySeed);
      cube.params.method = m.method;
      PlaneSet spectra = AllocPlaneSet(32, s.components);
      PlaneSet abundances = AllocPlaneSet(s.components, 64 * 48);
      SearchTargets found;
      PureRegions regions;
      EXPECT_EQ(s.search(cube.params, cube.channels, found, sink, nullptr), 1);
      EXPECT_EQ(SolveAtTargets(cube.params, cube.channels, std::move(found), regions, spectra, abundances, sink), 1);
      for (int k = 0; k < s.components; ++k) {
        for (int ch = 0; ch < 32; ++ch) ASSERT_NEAR(spectra[ch][k], cube.spectra[k][ch], 0.02) << k << " " << ch;
      }
      double worst = 0.0;
      for (std::int64_t p = 0; p < 64 * 48; ++p) {
        for (int k = 0; k < s.components; ++k) worst = std::max(worst, std::fabs(abundances[k][p] - cube.truth[k][p]));
      }
      EXPECT_LT(worst, 60.0);  // grey levels out of 1000 ... 2000
      EXPECT_EQ(console.Text(), "");
    }
  }
}

TEST(SearchThreeAndFourComponents, TooFewComponentsTouchNothing) {
  for (const SearchCase& s : Searches()) {
    SCOPED_TRACE(s.name);
    platform::StringConsole console;
    MessageSink sink(console);
    test_support::MixtureCube cube = test_support::MakeMixtureCube(s.spectra, 0.0, s.noiselessSeed);
    cube.params.components = s.components - 1;
    PlaneSet spectra = AllocPlaneSet(32, s.components);
    PlaneSet abundances = AllocPlaneSet(s.components, 64 * 48);
    SearchTargets found;
    EXPECT_EQ(s.search(cube.params, cube.channels, found, sink, nullptr), -1);
    EXPECT_EQ(found.count, 0);
    for (int ch = 0; ch < 32; ++ch) {
      for (int k = 0; k < s.components; ++k) EXPECT_EQ(spectra[ch][k], 0.0);
    }
    EXPECT_EQ(console.Text(), "");
  }
}

}  // namespace
}  // namespace unmix
