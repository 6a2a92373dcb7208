#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/search/region_placement.h"
#include "unmix/solvers/region_spectra.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

// One table row in the making: the coordinate is measured against the target, the length ranks
// samples within the tolerance, and column and line become the centre of the region.
struct Sample {
  double coordinate;  // on the one axis
  double column;
  double line;
  double length;
};

// A two-component projection (dominant band 0, axis 1) holding `samples`.
Projection OneAxisProjection(const std::vector<Sample>& samples) {
  Projection projection;
  // Here the rows are samples. The columns are the two band coordinates, then column, line and
  // length; column 0 belongs to the dominant band and is not written, since it is no axis.
  projection.table = AllocPlaneSet(static_cast<int>(samples.size()), 5);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double* row = projection.table[static_cast<std::int64_t>(i)];
    row[1] = samples[i].coordinate;
    row[2] = samples[i].column;
    row[3] = samples[i].line;
    row[4] = samples[i].length;
  }
  projection.dominant = 0;
  projection.axes[0] = 1;
  projection.axisCount = 1;
  return projection;
}

// The upper bounds are exclusive: x0 = 5 with x1 = 6 is one column wide.
struct Region {
  int x0, x1, y0, y1;
};

Region RegionOf(const PureRegions& regions, int k) {
  const auto at = static_cast<std::size_t>(k);
  return {regions.x0[at], regions.x1[at], regions.y0[at], regions.y1[at]};
}

TEST(PlaceRegion, ShiftsRegionsAwayFromTheEdges) {
  struct Case {
    const char* name;
    int column;
    int line;
    Region region;
  };
  // A 20 x 12 search area, margin 2: shifts by the margin, never centred.
  const Case kCases[] = {
      {"column_0", 0, 6, {0, 4, 4, 8}},
      {"column_1", 1, 6, {1, 5, 4, 8}},
      {"column_w_minus_1", 19, 6, {15, 19, 4, 8}},
      {"column_w_minus_2", 18, 6, {14, 18, 4, 8}},
      {"inside", 9, 6, {7, 11, 4, 8}},
      {"line_0", 9, 0, {7, 11, 0, 4}},
      {"line_h_minus_1", 9, 11, {7, 11, 7, 11}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(20, 12, 8);
    PureRegions regions;
    const Projection projection = OneAxisProjection({{0.5, double(c.column), double(c.line), 1.0}});
    const double target = 0.5;
    PlaceRegion(params, projection, 1, &target, 0.01, 1, regions, test_support::Quiet().Sink());
    const Region r = RegionOf(regions, 1);
    EXPECT_EQ(r.x0, c.region.x0);
    EXPECT_EQ(r.x1, c.region.x1);
    EXPECT_EQ(r.y0, c.region.y0);
    EXPECT_EQ(r.y1, c.region.y1);
    EXPECT_EQ(RegionOf(regions, 0).x1, 0);  // other entries untouched
  }
}

TEST(PlaceRegion, PicksLongestWithinToleranceElseNearest) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double target;
    double tolerance;
    int column;  // of the chosen sample
  };
  // Coordinates are binary fractions so that distances are exact.
  const Case kCases[] = {
      {"first_of_equal_lengths_within", {{0.5, 5, 5, 1.0}, {0.625, 7, 5, 1.0}}, 0.5, 0.25, 5},
      {"longer_within_wins", {{0.5, 5, 5, 1.0}, {0.625, 7, 5, 1.0000000000000002}}, 0.5, 0.25, 7},
      {"tolerance_is_strict", {{0.75, 5, 5, 2.0}, {0.625, 7, 5, 0.5}, {0.25, 9, 5, 3.0}}, 0.5, 0.25, 7},
      {"nearest_when_none_within", {{1.0, 5, 5, 1.0}, {0.875, 7, 5, 1.0}, {0.0, 9, 5, 1.0}}, 0.5, 0.25, 7},
      {"first_of_equally_near", {{1.0, 5, 5, 1.0}, {0.75, 7, 5, 1.0}, {0.25, 9, 5, 1.0}}, 0.5, 0.0, 7},
      {"pick_outside_search_area_goes_nearest", {{0.5, 9, 5, 1.0}, {0.625, 40, 5, 2.0}}, 0.5, 0.25, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(20, 12, 8);
    PureRegions regions;
    const Projection projection = OneAxisProjection(c.samples);
    PlaceRegion(params, projection, static_cast<std::int64_t>(c.samples.size()), &c.target, c.tolerance, 0, regions,
                test_support::Quiet().Sink());
    EXPECT_EQ(regions.x0[0], c.column - 2);
    EXPECT_EQ(regions.x1[0], c.column + 2);
    EXPECT_EQ(regions.y0[0], 3);
  }
}

TEST(PlaceRegion, UsesEuclideanDistanceOverSeveralAxes) {
  // Three components, dominant band 1, axes 0 and 2: the sample near the
  // target on both axes wins over one that matches a single axis exactly.
  Projection projection;
  projection.table = AllocPlaneSet(2, 6);
  const double rows[2][6] = {{300, -999, 0, 5, 5, 1}, {290, -999, 110, 9, 7, 1}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 6; ++j) projection.table[i][j] = rows[i][j];
  projection.dominant = 1;
  projection.axes[0] = 0;
  projection.axes[1] = 2;
  projection.axisCount = 2;
  UnmixParams params = SmallParams(20, 12, 8, 3);
  PureRegions regions;
  const double target[2] = {280, 100};  // distances 101.98 and 14.14
  PlaceRegion(params, projection, 2, target, 0.0, 2, regions, test_support::Quiet().Sink());
  EXPECT_EQ(regions.x0[2], 7);
  EXPECT_EQ(regions.y0[2], 5);
}

TEST(PlaceRegion, SmallImagesAndFarTargetsPrintOneLine) {
  struct Case {
    const char* name;
    int width;
    int height;
    int column;  // of the one sample, on line height / 2
    double target;
    Region region;
    std::string message;
  };
  const Case kCases[] = {
      {"image_narrower_than_three_margins", 5, 12, 1, 0.5, {0, 3, 4, 8}, RegionCutMessage(1)},
      {"fits_though_narrow", 5, 12, 2, 0.5, {0, 4, 4, 8}, ""},
      {"one_pixel_image", 1, 1, 0, 0.5, {0, 1, 0, 1}, RegionCutMessage(1)},
      {"no_sample_nearer_than_1e8", 20, 12, 9, 1e12, {0, 4, 0, 4}, NoNearSampleMessage(1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(c.width, c.height, 8);
    PureRegions regions;
    const Projection projection = OneAxisProjection({{0.5, double(c.column), double(c.height / 2), 1.0}});
    platform::StringConsole console;
    MessageSink sink(console);
    PlaceRegion(params, projection, 1, &c.target, 0.01, 1, regions, sink);
    const Region r = RegionOf(regions, 1);
    EXPECT_EQ(r.x0, c.region.x0);
    EXPECT_EQ(r.x1, c.region.x1);
    EXPECT_EQ(r.y0, c.region.y0);
    EXPECT_EQ(r.y1, c.region.y1);
    EXPECT_EQ(console.Text(), c.message);
  }
}

TEST(ComputeRegionSpectra, RegionMeansScaledToPeakOne) {
  // 6 x 4 image, 3 channels. Component 0: columns 0-1 of lines 0-1, values
  // per channel (2, 4, 8) plus the column; component 1: a 1 x 1 region
  // whose two largest channels are equal.
  UnmixParams params = SmallParams(6, 4, 3);
  PureRegions regions;
  regions.x0[0] = 0, regions.x1[0] = 2, regions.y0[0] = 0, regions.y1[0] = 2;
  regions.x0[1] = 5, regions.x1[1] = 6, regions.y0[1] = 3, regions.y1[1] = 4;
  const double base[3] = {2, 4, 8};
  PlaneSet channels = MakeChannels(params, [&](int x, int y, int ch) {
    if (x == 5 && y == 3) return ch == 0 ? 3.0 : 6.0;
    return base[ch] + x;
  });
  PlaneSet spectra = AllocPlaneSet(3, 2);
  platform::StringConsole console;
  MessageSink sink(console);
  EXPECT_EQ(ComputeRegionSpectra(params, regions, channels, spectra, sink), 1);
  // Component 0 means 2.5, 4.5, 8.5.
  EXPECT_DOUBLE_EQ(spectra[0][0], 2.5 / 8.5);
  EXPECT_DOUBLE_EQ(spectra[1][0], 4.5 / 8.5);
  EXPECT_EQ(spectra[2][0], 1.0);
  EXPECT_EQ(spectra[0][1], 0.5);
  EXPECT_EQ(spectra[1][1], 1.0);
  EXPECT_EQ(spectra[2][1], 1.0);
  EXPECT_EQ(console.Text(), "");
}

TEST(ComputeRegionSpectra, BlackOrEmptyRegionStaysZeroWithoutNaN) {
  UnmixParams params = SmallParams(4, 4, 3);
  PureRegions regions;
  regions.x0[0] = 0, regions.x1[0] = 2, regions.y0[0] = 0, regions.y1[0] = 2;  // black
  regions.x0[1] = 2, regions.x1[1] = 2, regions.y0[1] = 2, regions.y1[1] = 4;  // empty
  PlaneSet channels = MakeChannels(params, [](int x, int y, int) { return x < 2 && y < 2 ? 0.0 : 100.0; });
  PlaneSet spectra = AllocPlaneSet(3, 2);
  spectra[1][0] = 42.0;  // overwritten
  platform::StringConsole console;
  MessageSink sink(console);
  EXPECT_EQ(ComputeRegionSpectra(params, regions, channels, spectra, sink), 1);
  for (int ch = 0; ch < 3; ++ch)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(spectra[ch][k], 0.0) << ch << " " << k;
  EXPECT_EQ(console.Text(), BlackRegionMessage(0) + BlackRegionMessage(1));
}

}  // namespace
}  // namespace unmix
