#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/directions.h"
#include "unmix/search/projection.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

// Grey scale 8, bands (0, 2, 4): a pixel lit over one band only has a
// band-mean length equal to that band's value / 8, exact in binary.
struct DirectionCase {
  const char* name;
  double band0;  // value of both channels of band 0
  double band1;  // value of both channels of band 1
  double spike;  // value of channel 3 instead, when nonzero
  bool kept;
};

TEST(CollectDirections, IgnoreAndSaturationThresholdsAreStrict) {
  const DirectionCase kCases[] = {
      {"length_equal_to_ignore", 2, 0, 0, false},                                                // 0.25
      {"length_above_ignore", 3, 0, 0, true},     {"value_equal_to_saturation", 6, 0, 0, true},  // 0.75 x 8
      {"value_above_saturation", 3, 0, 7, false}, {"other_band_alone", 0, 3, 0, true},
  };
  for (const DirectionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(1, 1, 4, 2);
    params.maxGrey = 8;
    params.ignoreThreshold = 0.25;
    params.saturationFraction = 0.75;
    PlaneSet channels = MakeChannels(params, [&](int, int, int ch) {
      if (ch == 3 && c.spike != 0) return c.spike;
      return ch < 2 ? c.band0 : c.band1;
    });
    BandPartition partition;
    partition.bounds = {0, 2, 4};
    PlaneSet directions = AllocPlaneSet(4, 1);
    double mean[2] = {};
    EXPECT_EQ(CollectDirections(params, channels, partition, directions, mean), c.kept ? 1 : 0);
    if (!c.kept) {
      EXPECT_EQ(mean[0], 0.0);
      EXPECT_EQ(mean[1], 0.0);
    }
  }
}

TEST(CollectDirections, StoresUnitVectorsWithPositionsAndAveragesThem) {
  // Grid of a 5 x 3 image at step 2: (0,0) (2,0) (4,0) (0,2) (2,2) (4,2).
  // Only (2,0), dark band 1, and (4,2), dark band 0, are bright enough.
  UnmixParams params = SmallParams(5, 3, 8, 2);
  PlaneSet channels = MakeChannels(params, [](int x, int y, int ch) {
    if (x == 2 && y == 0) return ch < 4 ? 2000.0 : 0.0;
    if (x == 4 && y == 2) return ch < 4 ? 0.0 : 3000.0;
    if (x == 1) return 4000.0;  // off the grid
    return 1.0;
  });
  BandPartition partition;
  partition.bounds = {0, 4, 8};
  // Room for every pixel of the 5 x 3 image, though only two directions are expected.
  PlaneSet directions = AllocPlaneSet(4, 15);
  double mean[2] = {};
  ASSERT_EQ(CollectDirections(params, channels, partition, directions, mean), 2);
  const double expected[2][4] = {{1, 0, 2, 0}, {0, 1, 4, 2}};
  for (int i = 0; i < 2; ++i)
    for (int row = 0; row < 4; ++row) EXPECT_DOUBLE_EQ(directions[row][i], expected[i][row]) << i << " " << row;
  // The mean of (1, 0) and (0, 1) is divided by the count but not brought back to unit length,
  // which would give about 0.707.
  EXPECT_DOUBLE_EQ(mean[0], 0.5);
  EXPECT_DOUBLE_EQ(mean[1], 0.5);
}

// Rows for ProjectDirections: unit vectors, their column and line.
PlaneSet DirectionRows(int components, const std::vector<std::vector<double>>& units) {
  PlaneSet set = AllocPlaneSet(components + 2, static_cast<std::int64_t>(units.size()));
  for (std::size_t i = 0; i < units.size(); ++i) {
    for (int k = 0; k < components; ++k) set[k][static_cast<std::int64_t>(i)] = units[i][static_cast<std::size_t>(k)];
    set[components][static_cast<std::int64_t>(i)] = static_cast<double>(i);
    set[components + 1][static_cast<std::int64_t>(i)] = 10.0 + static_cast<double>(i);
  }
  return set;
}

TEST(ProjectDirections, PointsLieOnTheTouchingPlaneTimesTheScale) {
  const double r = 1.0 / std::sqrt(3.0);
  const std::vector<std::vector<double>> units = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {r, r, r}, {0.6, 0.8, 0}};
  const double meanDirection[3] = {0.2, 0.5, 0.3};
  for (double scale : {1.0, 10000.0}) {
    SCOPED_TRACE(scale);
    PlaneSet directions = DirectionRows(3, units);
    Projection projection;
    ASSERT_EQ(ProjectDirections(directions, 5, meanDirection, 3, scale, projection, test_support::Quiet().Sink()), 0);
    EXPECT_EQ(projection.dominant, 1);
    ASSERT_EQ(projection.axisCount, 2);
    EXPECT_EQ(projection.axes[0], 0);
    EXPECT_EQ(projection.axes[1], 2);
    const double norm = std::sqrt(0.04 + 0.25 + 0.09);
    const double unitMean[3] = {0.2 / norm, 0.5 / norm, 0.3 / norm};
    for (std::int64_t i = 0; i < 5; ++i) {
      const double* row = projection.table[i];
      // Back from the scaled offset to the point on the plane x . m = 1,
      // which must lie on the ray through the unit vector.
      double onPlane = 0.0;
      double point[3];
      for (int k = 0; k < 3; ++k) {
        point[k] = row[k] / scale + unitMean[k];
        onPlane += point[k] * unitMean[k];
      }
      EXPECT_NEAR(onPlane, 1.0, 1e-12);
      const auto& u = units[static_cast<std::size_t>(i)];
      double along = 0.0;
      for (int k = 0; k < 3; ++k) along += point[k] * u[static_cast<std::size_t>(k)];
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(point[k], along * u[static_cast<std::size_t>(k)], 1e-12);
      EXPECT_EQ(row[3], static_cast<double>(i));
      EXPECT_EQ(row[4], 10.0 + static_cast<double>(i));
      EXPECT_NEAR(row[5], 1.0, 1e-15);
    }
  }
}

TEST(ProjectDirections, FirstOfEqualMaximaIsDominant) {
  struct Case {
    const char* name;
    double mean[3];
    int dominant;
    int axes[2];
  };
  const Case kCases[] = {
      {"tie_first_two", {0.4, 0.4, 0.2}, 0, {1, 2}},
      {"tie_last_two", {0.2, 0.4, 0.4}, 1, {0, 2}},
      {"last_largest", {0.1, 0.2, 0.7}, 2, {0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PlaneSet directions = DirectionRows(3, {{0.6, 0.0, 0.8}});
    Projection projection;
    ASSERT_EQ(ProjectDirections(directions, 1, c.mean, 3, 1.0, projection, test_support::Quiet().Sink()), 0);
    EXPECT_EQ(projection.dominant, c.dominant);
    EXPECT_EQ(projection.axes[0], c.axes[0]);
    EXPECT_EQ(projection.axes[1], c.axes[1]);
  }
}

TEST(ProjectDirections, NoSampleIsReported) {
  PlaneSet directions = AllocPlaneSet(4, 4);
  const double mean[2] = {0.0, 0.0};
  platform::StringConsole console;
  MessageSink sink(console);
  Projection projection;
  EXPECT_EQ(ProjectDirections(directions, 0, mean, 2, 1.0, projection, sink), -1);
  EXPECT_EQ(console.Text(), kNoDirectionSample);
  EXPECT_FALSE(projection.table);
}

}  // namespace
}  // namespace unmix
