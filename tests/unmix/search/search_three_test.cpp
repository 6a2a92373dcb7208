#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/engine/run_stages.h"
#include "unmix/search/hull_choice.h"
#include "unmix/search/search_three.h"

namespace unmix {
namespace {

TEST(TriangleCoordinates, SolvesForBothEdgesOrReportsADegenerateTriangle) {
  struct Case {
    const char* name;
    Point2 e1, e2, p;
    int result;
    Point2 want;
  };
  // Each case solves p = a * e1 + b * e2. For "skewed", the second row gives 4b = 2, so b = 0.5,
  // and the first gives 4a + 2b = 3, so a = 0.5. Points outside the triangle still succeed, with a
  // negative coordinate or one above 1. The last two cases bracket the determinant cutoff: edges
  // of 1e-4 give 1e-8 and are refused, edges of 1e-3 give 1e-6 and are solved.
  const Case cases[] = {
      {"unit_axes", {1, 0}, {0, 1}, {0.25, 0.5}, 1, {0.25, 0.5}},
      {"skewed", {4, 0}, {2, 4}, {3, 2}, 1, {0.5, 0.5}},
      {"outside", {2, 0}, {0, 2}, {-2, 4}, 1, {-1, 2}},
      {"collinear", {1, 1}, {3, 3}, {1, 1}, -1, {-1, -1}},
      {"det_below_1e-7", {1e-4, 0}, {0, 1e-4}, {1e-5, 1e-5}, -1, {-1, -1}},
      {"det_just_above", {1e-3, 0}, {0, 1e-3}, {5e-4, 0}, 1, {0.5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edges are the columns of the matrix: row 0 holds both x values, row 1 both y values.
    // Only "skewed" would notice a transposed matrix, which would give 0.75 and 0.125.
    const double edges[2][2] = {{c.e1[0], c.e2[0]}, {c.e1[1], c.e2[1]}};
    // Starting from 7 shows that the degenerate cases really write -1 to both outputs instead of
    // leaving them as they were.
    Point2 out{7, 7};
    EXPECT_EQ(TriangleCoordinates(c.p, edges, out), c.result);
    EXPECT_NEAR(out[0], c.want[0], 1e-12);
    EXPECT_NEAR(out[1], c.want[1], 1e-12);
  }
}

TEST(ChooseTriangle, CountsOnlySamplesStrictlyInside) {
  // Edges of a right triangle with legs 8, so the coordinates are exact.
  const std::vector<Point2> corners = {{0, 0}, {8, 0}, {0, 8}};
  struct Case {
    const char* name;
    std::vector<Point2> samples;
    std::int64_t count;
  };
  // A sample counts when both coordinates are above 0 and their sum is below 1. With legs of 8,
  // (4, 4) gives 0.5 + 0.5 = 1 and is left out, while (3.99, 4) gives 0.99875 and counts.
  const Case cases[] = {
      {"on_first_edge", {{4, 0}}, 0},
      {"on_second_edge", {{0, 4}}, 0},
      {"on_far_edge", {{4, 4}, {2, 6}}, 0},
      {"on_a_corner", {{8, 0}}, 0},
      {"outside", {{-1, 1}, {5, 5}}, 0},
      {"inside", {{1, 1}, {3.99, 4}, {0.001, 0.001}}, 3},
      {"mixed", {{4, 0}, {1, 1}, {4, 4}, {2, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TriangleChoice choice = ChooseTriangle(corners, c.samples);
    EXPECT_EQ(choice.count, c.count);
    // A sound triangle that holds no sample is not a choice, so found must agree with a positive
    // count.
    EXPECT_EQ(choice.found, c.count > 0);
  }
}

TEST(ChooseTriangle, KeepsTheFirstOfEqualCountsAndTakesAStrictlyLargerOne) {
  // Square corners counter-clockwise; triangles in order (0,1,2), (0,1,3),
  // (0,2,3), (1,2,3).
  const std::vector<Point2> square = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
  struct Case {
    const char* name;
    std::vector<Point2> samples;
    std::array<int, 3> corner;
    std::int64_t count;
  };
  // In the last case (4, 6) lies in (0,2,3) and (1,2,3), and (6, 5) in (0,1,2) and (1,2,3). The
  // counts in order are 1, 0, 1, 2, so the last triangle replaces the first.
  const Case cases[] = {
      // In (0,1,2) and (0,1,3) only: the tie keeps the first.
      {"tie_keeps_first", {{4, 2}}, {0, 1, 2}, 1},
      // In (0,2,3) and (1,2,3) only.
      {"later_tie_keeps_its_first", {{4, 6}}, {0, 2, 3}, 1},
      // (1,2,3) holds two, every earlier triangle at most one.
      {"strictly_more_wins", {{4, 6}, {6, 5}}, {1, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TriangleChoice choice = ChooseTriangle(square, c.samples);
    EXPECT_TRUE(choice.found);
    EXPECT_EQ(choice.corner, c.corner);
    EXPECT_EQ(choice.count, c.count);
  }
}

TEST(ChooseTriangle, CollinearOrTooFewCornersChooseNothing) {
  struct Case {
    const char* name;
    std::vector<Point2> corners;
  };
  const Case cases[] = {
      {"none", {}},
      {"two", {{0, 0}, {8, 0}}},
      {"collinear", {{0, 0}, {4, 4}, {8, 8}}},
      {"tiny", {{0, 0}, {1e-4, 0}, {0, 1e-4}}},
  };
  // The sample (2e-5, 2e-5) lies inside the "tiny" triangle at coordinates 0.2 and 0.2, so that
  // case fails on the determinant, 1e-8, and not for want of samples.
  const std::vector<Point2> samples = {{2, 2}, {4, 4}, {2e-5, 2e-5}, {1, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TriangleChoice choice = ChooseTriangle(c.corners, samples);
    EXPECT_FALSE(choice.found);
    EXPECT_EQ(choice.count, 0);
  }
}

// A 20 x 20 image sampled every second pixel: 100 grid pixels, each a
// three-component mixture. Preset bands keep the partition fixed.
UnmixParams HundredSampleParams() {
  UnmixParams params = test_support::SmallParams(20, 20, 30, 3);
  params.presetBandSplit1 = 10;
  params.presetBandSplit2 = 20;
  return params;
}

PlaneSet HundredSampleChannels(const UnmixParams& params, bool oneDark) {
  return test_support::MakeChannels(params, [oneDark](int x, int y, int ch) {
    if (oneDark && x == 6 && y == 8) return 0.0;
    // Band weights vary over the image; the three corners are pure.
    double w[3] = {1.0 + x, 1.0 + y, 10.0};
    if (x == 0 && y == 0) w[0] = 0, w[1] = 0;
    if (x == 18 && y == 0) w[1] = 0, w[2] = 0;
    if (x == 0 && y == 18) w[0] = 0, w[2] = 0;
    const double sum = w[0] + w[1] + w[2];
    return 2000.0 * w[ch / 10] / sum;
  });
}

TEST(SearchThreeComponents, NeedsAHundredDirectionSamples) {
  struct Case {
    const char* name;
    bool oneDark;
    int result;
  };
  const Case cases[] = {{"ninety_nine_fail", true, -1}, {"hundred_proceed", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringConsole console;
    MessageSink sink(console);
    UnmixParams params = HundredSampleParams();
    const PlaneSet channels = HundredSampleChannels(params, c.oneDark);
    PlaneSet spectra = AllocPlaneSet(params.channels, 3);
    PlaneSet abundances = AllocPlaneSet(3, 400);
    SearchTargets found;
    PureRegions placed;
    const int result = SearchThreeComponents(params, channels, found, sink);
    EXPECT_EQ(result, c.result);
    if (result > 0) {
      EXPECT_EQ(SolveAtTargets(params, channels, std::move(found), placed, spectra, abundances, sink), 1);
    } else {
      EXPECT_EQ(found.count, 0);
    }
    double spectraSum = 0.0;
    for (int ch = 0; ch < params.channels; ++ch) spectraSum += spectra[ch][0] + spectra[ch][1] + spectra[ch][2];
    if (c.result < 0) {
      EXPECT_EQ(console.Text(), kThreeTooFewSamples);
      EXPECT_EQ(spectraSum, 0.0);
    } else {
      EXPECT_EQ(console.Text(), "");
      EXPECT_GT(spectraSum, 0.0);
      // The pure corners are the hull and hold every other sample; regions
      // at the far edges are shifted back inside.
      std::vector<std::array<int, 2>> regions;
      for (int k = 0; k < 3; ++k) regions.push_back({placed.x0[k], placed.y0[k]});
      std::sort(regions.begin(), regions.end());
      EXPECT_EQ(regions, (std::vector<std::array<int, 2>>{{0, 0}, {0, 14}, {14, 0}}));
    }
  }
}

TEST(SearchThreeComponents, SamplesWithoutATriangleLeaveTheTablesZero) {
  platform::StringConsole console;
  MessageSink sink(console);
  UnmixParams params = HundredSampleParams();
  // Every pixel has the same spectrum: one point, one hull corner.
  const PlaneSet channels = test_support::MakeChannels(params, [](int, int, int ch) { return 500.0 + 40.0 * ch; });
  PlaneSet spectra = AllocPlaneSet(params.channels, 3);
  PlaneSet abundances = AllocPlaneSet(3, 400);
  SearchTargets found;
  EXPECT_EQ(SearchThreeComponents(params, channels, found, sink), -1);
  EXPECT_EQ(found.count, 0);
  EXPECT_EQ(console.Text(), kThreeNoTriangle);
  for (int ch = 0; ch < params.channels; ++ch) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(spectra[ch][k], 0.0);
  }
}

}  // namespace
}  // namespace unmix
