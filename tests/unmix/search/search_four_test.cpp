/*
 * Tests the four-component search from its parts up to the whole: the tetrahedron volume, the
 * choice of the largest tetrahedron among corners, then SearchFourComponents on generated cubes. A
 * full run fills a spectra table of channels by components and an abundance table of components by
 * pixels, and writes the regions it found into the parameters. It returns 1 on success and -1 on
 * failure, and the captured console text must match exactly, so an unexpected message fails a test
 * as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "identity_fixtures.h"
#include "mixture_cube.h"
#include "platform/console.h"
#include "search_fixtures.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/search/hull_choice.h"
#include "unmix/core/messages.h"
#include "unmix/search/search_four.h"

namespace unmix {
namespace {

// The volume is a sixth of the absolute determinant of three edges. In shifted_and_scaled the
// edges have lengths 2, 3 and 4 along the axes, giving 24 / 6 = 4. Swapping two corners flips the
// determinant's sign, which mirrored_order covers.
TEST(TetrahedronVolume, IsTheAbsoluteVolume) {
  struct Case {
    const char* name;
    Point3 a, b, c, d;
    double volume;
  };
  const Case cases[] = {
      {"unit_corner", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.0 / 6.0},
      {"mirrored_order", {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 1.0 / 6.0},
      {"shifted_and_scaled", {1, 2, 3}, {3, 2, 3}, {1, 5, 3}, {1, 2, 7}, 4.0},
      {"coplanar", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(TetrahedronVolume(c.a, c.b, c.c, c.d), c.volume);
  }
}

// In coplanar_first_four, the fifth corner makes a volume of 1/3 with any three of the square's
// corners, so the first such quadruple must win. In larger_later, the height of 3 gives 1/2 and
// beats the earlier 1/6.
TEST(ChooseTetrahedron, LargestVolumeFirstOfEqualsNeverFlat) {
  struct Case {
    const char* name;
    std::vector<Point3> corners;
    bool found;
    std::array<int, 4> corner;
  };
  const Case cases[] = {
      // (0,1,2,3) and (0,1,2,4) both have volume 1/6, every other one 0:
      // the first stays.
      {"tie_keeps_first", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}}, true, {0, 1, 2, 3}},
      // The first four lie in z = 0; the fifth makes the only volumes.
      {"coplanar_first_four", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 2}}, true, {0, 1, 2, 4}},
      {"larger_later", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 3}}, true, {0, 1, 2, 4}},
      {"all_coplanar", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 7, 0}}, false, {0, 0, 0, 0}},
      {"three_corners", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, false, {0, 0, 0, 0}},
      {"none", {}, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TetrahedronChoice choice = ChooseTetrahedron(c.corners);
    EXPECT_EQ(choice.found, c.found);
    // Without a tetrahedron, the zeros in the table are only fillers and are not compared.
    if (c.found) {
      EXPECT_EQ(choice.corner, c.corner);
      EXPECT_GT(choice.volume, 0.0);
    }
  }
}

// The centres lie eight channels apart, which keeps the four spectra clearly distinct.
std::vector<std::vector<double>> FourSpectra() {
  return {testing::Bell(32, 4.0, 2.5), testing::Bell(32, 12.0, 2.5), testing::Bell(32, 20.0, 2.5),
          testing::Bell(32, 28.0, 2.5)};
}

TEST(SearchFourComponents, EachRegionLandsOnTheSampleNearestItsCorner) {
  // Without noise every sample of a pure patch sits at one point, a hull
  // corner; equally near samples resolve to the first in scan order, the
  // patch's top-left pixel.
  platform::StringConsole console;
  ScopedMessageConsole scope(console);
  testing::MixtureCube cube = testing::MakeMixtureCube(FourSpectra(), 0.0, 5);
  PlaneSet spectra = AllocPlaneSet(32, 4);
  PlaneSet abundances = AllocPlaneSet(4, 64 * 48);
  EXPECT_EQ(SearchFourComponents(cube.params, cube.channels, spectra, abundances), 1);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("component " + std::to_string(k));
    // Regions reach 2 pixels to each side of their sample, so these bounds identify the sample
    // itself. Component k must also land on patch k, which checks the order in which corners are
    // given to components.
    EXPECT_EQ(cube.params.regionX0[k], testing::MixtureCube::PatchColumn(k) - 2);
    EXPECT_EQ(cube.params.regionX1[k], testing::MixtureCube::PatchColumn(k) + 2);
    EXPECT_EQ(cube.params.regionY0[k], testing::MixtureCube::kPatchLine - 2);
    for (int ch = 0; ch < 32; ++ch) EXPECT_NEAR(spectra[ch][k], cube.spectra[k][ch], 1e-3) << "channel " << ch;
  }
  EXPECT_EQ(console.Text(), "");
}

TEST(SearchFourComponents, NoisyCubeRecoversSpectraAndAbundances) {
  struct Case {
    const char* name;
    int method;
  };
  const Case cases[] = {{"least_squares", 1}, {"non_negative", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringConsole console;
    ScopedMessageConsole scope(console);
    // Built inside the loop because the search changes cube.params; a shared cube would carry
    // regions from one method to the next.
    testing::MixtureCube cube = testing::MakeMixtureCube(FourSpectra(), 8.0, 17);
    cube.params.method = c.method;
    PlaneSet spectra = AllocPlaneSet(32, 4);
    PlaneSet abundances = AllocPlaneSet(4, 64 * 48);
    EXPECT_EQ(SearchFourComponents(cube.params, cube.channels, spectra, abundances), 1);
    for (int k = 0; k < 4; ++k) {
      // An assertion that stops at the first miss avoids up to 128 failure lines for one bad run.
      for (int ch = 0; ch < 32; ++ch) ASSERT_NEAR(spectra[ch][k], cube.spectra[k][ch], 0.02) << k << " " << ch;
    }
    double worst = 0.0;
    for (std::int64_t p = 0; p < 64 * 48; ++p) {
      // Keeps one worst error over all 4 x 3072 abundances, so a single check covers them.
      for (int k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(abundances[k][p] - cube.truth[k][p]));
    }
    EXPECT_LT(worst, 60.0);  // grey levels out of 1000 ... 2000
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(SearchFourComponents, ThreeComponentSampleFindsFourCornersOnItsThinCloud) {
  // Three components searched as four: the cloud is a thin slab on which
  // single-precision hull signs tear the surface; the hull must be built
  // again and the search end normally.
  platform::StringConsole console;
  ScopedMessageConsole scope(console);
  UnmixParams params;
  const PlaneSet channels = testing::SampleCube(512, 3, params);
  // Set after SampleCube, which fills the parameters for three components.
  params.components = 4;
  params.method = 6;
  PlaneSet spectra = AllocPlaneSet(32, 4);
  PlaneSet abundances = AllocPlaneSet(4, 512 * 512);
  EXPECT_EQ(SearchFourComponents(params, channels, spectra, abundances), 1);
  EXPECT_EQ(console.Text(), "");
  for (int k = 0; k < 4; ++k) {
    double sum = 0.0;
    for (int ch = 0; ch < 32; ++ch) {
      // There is no true fourth spectrum to compare with, so the test asks only for finite values
      // and, below, a positive sum, which rules out a column left at zero.
      ASSERT_TRUE(std::isfinite(spectra[ch][k])) << k << " " << ch;
      sum += spectra[ch][k];
    }
    EXPECT_GT(sum, 0.0) << k;
  }
}

TEST(SearchFourComponents, DegenerateSamplesLeaveTheTablesZero) {
  struct Case {
    const char* name;
    bool lit;
    std::string messages;
  };
  // One spectrum everywhere puts every sample at one point: the hull says
  // so and no tetrahedron has a volume. A black image has no sample.
  const Case cases[] = {
      {"one_point", true, std::string(kHullCollinear) + kFourNoTetrahedron},
      {"no_sample", false, kNoDirectionSample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringConsole console;
    ScopedMessageConsole scope(console);
    UnmixParams params = testing::SmallParams(12, 12, 32, 4);
    // The lit spectrum repeats every eight channels, and these splits cut it at the repeats. Each
    // band therefore averages 300 + 50 x 3.5 = 475, and each pixel has the same direction, with
    // four equal parts.
    params.presetBandSplit1 = 8;
    params.presetBandSplit2 = 16;
    params.presetBandSplit3 = 24;
    const bool lit = c.lit;
    const PlaneSet channels =
        testing::MakeChannels(params, [lit](int, int, int ch) { return lit ? 300.0 + 50.0 * (ch % 8) : 0.0; });
    PlaneSet spectra = AllocPlaneSet(32, 4);
    PlaneSet abundances = AllocPlaneSet(4, 144);
    EXPECT_EQ(SearchFourComponents(params, channels, spectra, abundances), -1);
    // The order matters too: the hull's message comes before the one about the missing
    // tetrahedron.
    EXPECT_EQ(console.Text(), c.messages);
    for (int ch = 0; ch < 32; ++ch) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(spectra[ch][k], 0.0);
    }
    // Still zero, so a failed search has placed no region for component 0.
    EXPECT_EQ(params.regionX1[0], 0);
  }
}

TEST(SearchFourComponents, TooFewComponentsTouchNothing) {
  platform::StringConsole console;
  ScopedMessageConsole scope(console);
  UnmixParams params = testing::SmallParams(12, 12, 32, 3);
  const PlaneSet channels = testing::MakeChannels(params, [](int, int, int) { return 500.0; });
  PlaneSet spectra = AllocPlaneSet(32, 4);
  PlaneSet abundances = AllocPlaneSet(4, 144);
  // Unlike the degenerate cases above, a component count of 3 is refused without a message.
  EXPECT_EQ(SearchFourComponents(params, channels, spectra, abundances), -1);
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
