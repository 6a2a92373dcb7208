#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/engine/run_stages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/search/hull_choice.h"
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

TEST(SearchFourComponents, ThreeComponentSampleFindsFourCornersOnItsThinCloud) {
  // Three components searched as four: the cloud is a thin slab on which
  // single-precision hull signs tear the surface; the hull must be built
  // again and the search end normally.
  platform::StringConsole console;
  MessageSink sink(console);
  UnmixParams params;
  const PlaneSet channels = test_support::SampleCube(512, 3, params);
  params.components = 4;
  params.method = 6;
  PlaneSet spectra = AllocPlaneSet(32, 4);
  PlaneSet abundances = AllocPlaneSet(4, 512 * 512);
  SearchTargets found;
  EXPECT_EQ(SearchFourComponents(params, channels, found, sink), 1);
  PureRegions regions;
  EXPECT_EQ(SolveAtTargets(params, channels, std::move(found), regions, spectra, abundances, sink), 1);
  EXPECT_EQ(console.Text(), "");
  for (int k = 0; k < 4; ++k) {
    double sum = 0.0;
    for (int ch = 0; ch < 32; ++ch) {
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
    MessageSink sink(console);
    UnmixParams params = test_support::SmallParams(12, 12, 32, 4);
    params.presetBandSplit1 = 8;
    params.presetBandSplit2 = 16;
    params.presetBandSplit3 = 24;
    const bool lit = c.lit;
    const PlaneSet channels =
        test_support::MakeChannels(params, [lit](int, int, int ch) { return lit ? 300.0 + 50.0 * (ch % 8) : 0.0; });
    PlaneSet spectra = AllocPlaneSet(32, 4);
    PlaneSet abundances = AllocPlaneSet(4, 144);
    SearchTargets found;
    EXPECT_EQ(SearchFourComponents(params, channels, found, sink), -1);
    EXPECT_EQ(found.count, 0);
    EXPECT_EQ(console.Text(), c.messages);
    for (int ch = 0; ch < 32; ++ch) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(spectra[ch][k], 0.0);
    }
  }
}

}  // namespace
}  // namespace unmix
