// The fast search stages against their straightforward reference versions:
// same results to the bit and the same lines on standard output.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "platform/console.h"
#include "platform/parallel.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "support/worker_limits.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/reference/band_partition.h"
#include "unmix/reference/bright_samples.h"
#include "unmix/reference/directions.h"
#include "unmix/reference/hull3d.h"
#include "unmix/reference/hull_choice.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/directions.h"
#include "unmix/search/hull_choice.h"
#include "unmix/search/projection.h"

namespace unmix {
namespace {

using test_support::ForEachWorkerLimit;
using test_support::RandomCube;
using test_support::SampleCube;

void ExpectSameBrightSamples(const UnmixParams& params, const PlaneSet& channels) {
  const reference::BrightSamples slow = reference::CollectBrightSamples(params, channels);
  ForEachWorkerLimit([&] {
    BrightSamples fast;
    ASSERT_EQ(CollectBrightSamples(params, channels, fast, test_support::Quiet().Sink()), 0);
    ASSERT_EQ(fast.count, slow.count);
    for (int ch = 0; ch < params.channels; ++ch)
      EXPECT_EQ(std::memcmp(fast.matrix[ch], slow.matrix[ch], static_cast<std::size_t>(fast.count) * sizeof(double)), 0)
          << "channel " << ch;
  });
}

TEST(BrightSamplesIdentity, SampleAndRandomCubesMatchTheReference) {
  for (const int components : {2, 4}) {
    SCOPED_TRACE(components);
    UnmixParams params;
    const PlaneSet channels = SampleCube(256, components, params);
    ExpectSameBrightSamples(params, channels);
  }
  std::mt19937 rng(4242);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    UnmixParams params;
    const PlaneSet channels = RandomCube(rng, 2 + trial % 3, params);
    ExpectSameBrightSamples(params, channels);
  }
}

// Directions for a random partition (the search's own for the sample cubes).
void ExpectSameDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition) {
  const int k = params.components;
  const std::int64_t pixels = std::int64_t{params.width} * params.height;
  PlaneSet slow = AllocPlaneSet(k + 2, pixels);
  double slowMean[kMaxComponents] = {};
  const std::int64_t n = reference::CollectDirections(params, channels, partition.bounds, slow, slowMean);
  ForEachWorkerLimit([&] {
    PlaneSet fast = AllocPlaneSet(k + 2, pixels);
    double fastMean[kMaxComponents] = {};
    ASSERT_EQ(CollectDirections(params, channels, partition, fast, fastMean), n);
    for (int row = 0; row < k + 2; ++row)
      EXPECT_EQ(std::memcmp(fast[row], slow[row], static_cast<std::size_t>(n) * sizeof(double)), 0) << "row " << row;
    EXPECT_EQ(std::memcmp(fastMean, slowMean, sizeof(fastMean)), 0);
  });
}

TEST(DirectionsIdentity, SampleAndRandomCubesMatchTheReference) {
  for (const int components : {2, 3, 4}) {
    SCOPED_TRACE(components);
    UnmixParams params;
    const PlaneSet channels = SampleCube(256, components, params);
    BandPartition partition;
    ASSERT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
    ExpectSameDirections(params, channels, partition);
  }
  std::mt19937 rng(777);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    UnmixParams params;
    const PlaneSet channels = RandomCube(rng, 2 + trial % 3, params);
    params.saturationFraction = std::uniform_real_distribution<double>(0.3, 1.0)(rng);
    BandPartition partition;
    partition.bounds[params.components] = params.channels;
    for (int b = 1; b < params.components; ++b)
      partition.bounds[b] = std::uniform_int_distribution<int>(partition.bounds[b - 1] + 1,
                                                               params.channels - (params.components - b))(rng);
    ExpectSameDirections(params, channels, partition);
  }
}

// Each projected row is computed on its own: any split gives one worker's table.
TEST(ProjectionIdentity, WorkersGiveTheTableOfOne) {
  for (const int components : {2, 3, 4}) {
    SCOPED_TRACE(components);
    UnmixParams params;
    const PlaneSet channels = SampleCube(256, components, params);
    BandPartition partition;
    ASSERT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
    PlaneSet directions = AllocPlaneSet(components + 2, std::int64_t{params.width} * params.height);
    double mean[kMaxComponents] = {};
    const std::int64_t n = CollectDirections(params, channels, partition, directions, mean);
    platform::SetWorkerLimit(1);
    Projection one;
    ASSERT_EQ(ProjectDirections(directions, n, mean, components, 10000.0, one, test_support::Quiet().Sink()), 0);
    ForEachWorkerLimit([&] {
      Projection many;
      ASSERT_EQ(ProjectDirections(directions, n, mean, components, 10000.0, many, test_support::Quiet().Sink()), 0);
      EXPECT_EQ(many.dominant, one.dominant);
      for (std::int64_t i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(many.table[i], one.table[i], static_cast<std::size_t>(components + 3) * sizeof(double)),
                  0)
            << "row " << i;
    });
  }
}

struct PartitionRun {
  int status = 0;
  reference::Bounds bounds{};
  std::string out;
};

template <typename Find>
PartitionRun RunPartition(const UnmixParams& params, const PlaneSet& channels, Find find) {
  PartitionRun run;
  platform::StringConsole console;
  {
    MessageSink sink(console);
    run.status = find(params, channels, run.bounds, sink);
  }
  run.out = console.Text();
  return run;
}

void ExpectSamePartition(const UnmixParams& params, const PlaneSet& channels, std::int64_t held = kHeldCandidates) {
  const PartitionRun slow = RunPartition(params, channels, reference::FindBandPartition);
  ForEachWorkerLimit([&] {
    const PartitionRun fast =
        RunPartition(params, channels, [&](const UnmixParams& p, const PlaneSet& c, auto& bounds, MessageSink& sink) {
          BandPartition partition;
          partition.bounds = bounds;
          const int status = FindBandPartition(p, c, partition, sink, nullptr, held);
          bounds = partition.bounds;
          return status;
        });
    EXPECT_EQ(fast.status, slow.status);
    EXPECT_EQ(fast.bounds, slow.bounds);
    EXPECT_EQ(fast.out, slow.out);
  });
}

TEST(BandPartitionIdentity, SampleCubesMatchTheReference) {
  for (const int components : {2, 3, 4}) {
    SCOPED_TRACE(components);
    UnmixParams params;
    const PlaneSet channels = SampleCube(256, components, params);
    ExpectSamePartition(params, channels);
  }
}

TEST(BandPartitionIdentity, RandomCubesMatchTheReference) {
  std::mt19937 rng(20261216);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    UnmixParams params;
    const PlaneSet channels = RandomCube(rng, 2 + trial % 3, params);
    ExpectSamePartition(params, channels);
  }
}

// Equal channels give every candidate the same matrix, so only the tie rule
// decides; a cube with a not-a-number value cannot be screened.
TEST(BandPartitionIdentity, TiesAndUnscreenableValuesMatchTheReference) {
  struct Case {
    const char* name;
    double (*value)(int x, int y, int ch);
  };
  const Case kCases[] = {
      {"equal_channels", [](int x, int y, int) { return 100.0 + 10.0 * x + y; }},
      {"two_flat_halves", [](int x, int y, int ch) { return ch < 9 ? 50.0 * x : 30.0 * y + 7.0; }},
      {"negative_value", [](int x, int y, int ch) { return x == 3 && y == 2 && ch == 5 ? -4.0 : 200.0 + x * ch; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const int channelCount : {17, 45}) {
      for (const int components : {2, 3, 4}) {
        SCOPED_TRACE(std::to_string(channelCount) + " channels, " + std::to_string(components) + " components");
        const UnmixParams params = test_support::SmallParams(20, 12, channelCount, components);
        const PlaneSet channels = test_support::MakeChannels(params, c.value);
        ExpectSamePartition(params, channels);
      }
    }
  }
}

// Many channels: the screen's bounds then come from sums over blocks of
// the channel products and leave a small share of the candidates, whose
// rows are carried from group to group. Some cubes keep enough samples for
// the side-by-side decomposition, which needs 256.
TEST(BandPartitionIdentity, ManyChannelsMatchTheReference) {
  std::mt19937 rng(20261217);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    UnmixParams params;
    const int components = 2 + trial % 3;
    const PlaneSet channels = RandomCube(rng, components, params, components == 4 ? 56 : 96, trial % 2 == 0 ? 40 : 6);
    ExpectSamePartition(params, channels);
  }
}

// Few candidates held at once: the screen's lists are given up and their
// runs bounded again in batches, each against the largest value before it,
// and a cube that cannot be screened is scored in batches. Ties (equal
// channels), a value that is not a number and random cubes.
TEST(BandPartitionIdentity, FewHeldCandidatesMatchTheReference) {
  const auto equalChannels = [](int x, int y, int) { return 100.0 + 10.0 * x + y; };
  const auto notANumber = [](int x, int y, int ch) {
    return x == 3 && y == 2 && ch == 5 ? std::numeric_limits<double>::quiet_NaN() : 200.0 + x * ch;
  };
  std::mt19937 rng(20261218);
  for (const std::int64_t held : {1, 7, 300}) {
    SCOPED_TRACE(held);
    for (const int components : {2, 3, 4}) {
      SCOPED_TRACE(components);
      const UnmixParams params = test_support::SmallParams(20, 12, 45, components);
      ExpectSamePartition(params, test_support::MakeChannels(params, equalChannels), held);
      ExpectSamePartition(params, test_support::MakeChannels(params, notANumber), held);
      UnmixParams randomParams;
      const PlaneSet channels = RandomCube(rng, components, randomParams, 56, 40);
      ExpectSamePartition(randomParams, channels, held);
    }
  }
}

void ExpectSameTriangle(const std::vector<Point2>& corners, const std::vector<Point2>& samples) {
  const reference::TriangleChoice slow = reference::ChooseTriangle(corners, samples);
  ForEachWorkerLimit([&] {
    const TriangleChoice fast = ChooseTriangle(corners, samples);
    EXPECT_EQ(fast.found, slow.found);
    EXPECT_EQ(fast.corner, slow.corner);
    EXPECT_EQ(fast.count, slow.count);
  });
}

// Corners on a circle (rounded to integers, counter-clockwise as the hull
// gives them) and samples in it: regular polygons tie many triples, a few
// samples leave most triples empty, repeated corners make flat triples.
TEST(TriangleChoiceIdentity, RandomPolygonsMatchTheReference) {
  struct Case {
    const char* name;
    bool regular;
    int maxSamples;
    bool repeatCorner;
  };
  const Case kCases[] = {
      {"irregular", false, 3000, false},
      {"regular_ties", true, 3000, false},
      {"few_samples", false, 3, false},
      {"repeated_corner", false, 500, true},
  };
  std::mt19937 rng(77);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 30; ++trial) {
      const int h = std::uniform_int_distribution<int>(0, 14)(rng);
      std::vector<double> angles(static_cast<std::size_t>(h));
      for (int i = 0; i < h; ++i)
        angles[static_cast<std::size_t>(i)] =
            c.regular ? 6.283185307179586 * i / h : std::uniform_real_distribution<double>(0.0, 6.283185307179586)(rng);
      std::sort(angles.begin(), angles.end());
      std::vector<Point2> corners;
      for (const double a : angles)
        corners.push_back({std::nearbyint(1000.0 * std::cos(a)), std::nearbyint(1000.0 * std::sin(a))});
      if (c.repeatCorner && h > 1) corners[1] = corners[0];
      std::vector<Point2> samples;
      const int n = std::uniform_int_distribution<int>(0, c.maxSamples)(rng);
      std::uniform_real_distribution<double> coordinate(-1000.0, 1000.0);
      for (int i = 0; i < n; ++i) {
        // Some samples sit exactly on a corner, on grid points or on edges.
        const double x = coordinate(rng), y = coordinate(rng);
        if (x * x + y * y > 1e6) continue;
        samples.push_back(i % 5 == 0 ? Point2{std::nearbyint(x / 250.0) * 250.0, std::nearbyint(y / 250.0) * 250.0}
                                     : Point2{x, y});
      }
      ExpectSameTriangle(corners, samples);
    }
  }
}

// Samples all at one point inside a regular polygon: every triangle around
// it holds them all, so the tie rule alone picks the triple, and tied
// triples fall into every worker's run (and before and after the seed).
TEST(TriangleChoiceIdentity, TiesAcrossWorkerRunsGoToTheFirstTriple) {
  for (const int h : {8, 12}) {
    SCOPED_TRACE(h);
    std::vector<Point2> corners;
    for (int i = 0; i < h; ++i)
      corners.push_back({std::nearbyint(1000.0 * std::cos(6.283185307179586 * i / h)),
                         std::nearbyint(1000.0 * std::sin(6.283185307179586 * i / h))});
    const std::vector<Point2> samples(20000, Point2{0.5, 0.25});
    ASSERT_EQ(reference::ChooseTriangle(corners, samples).count, 20000);
    ExpectSameTriangle(corners, samples);
  }
}

void ExpectSameTetrahedron(const std::vector<Point3>& corners) {
  const reference::TetrahedronChoice slow = reference::ChooseTetrahedron(corners);
  ForEachWorkerLimit([&] {
    // The scan over pairs alone, the tree from the start, and the tree
    // going on from a scan cut short.
    for (const std::int64_t budget : {kTetrahedronScanBudget, std::int64_t{0}, std::int64_t{2000}}) {
      SCOPED_TRACE(budget);
      const TetrahedronChoice fast = ChooseTetrahedron(corners, budget);
      EXPECT_EQ(fast.found, slow.found);
      EXPECT_EQ(fast.corner, slow.corner);
      EXPECT_EQ(std::memcmp(&fast.volume, &slow.volume, sizeof(double)), 0);
    }
  });
}

// Random clouds, clouds on a coarse grid (equal volumes), flat sets.
TEST(TetrahedronChoiceIdentity, RandomCornersMatchTheReference) {
  std::mt19937 rng(91);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Point3> corners;
    for (int i = 0; i < n; ++i) {
      Point3 p = {unit(rng), unit(rng), unit(rng)};
      if (trial % 3 == 1)
        for (double& v : p) v = std::nearbyint(v * 2.0);
      if (trial % 6 == 2) p[2] = static_cast<float>(0.25 * p[0] + p[1]);
      for (double& v : p) v = static_cast<float>(v);
      corners.push_back(p);
    }
    ExpectSameTetrahedron(corners);
  }
}

// Larger sets where the scan skips most quadruples: points on a sphere, a
// noisy simplex with its corners repeated, and a cube's grid whose many
// equal volumes must still go to the first quadruple.
TEST(TetrahedronChoiceIdentity, SkippedQuadruplesNeverHoldTheChoice) {
  std::mt19937 rng(17);
  std::normal_distribution<double> normal(0.0, 1.0);
  struct Case {
    const char* name;
    int count;
  };
  for (const Case& c : {Case{"sphere", 120}, Case{"simplex", 150}, Case{"grid", 64}, Case{"tiny", 5}}) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> corners;
    const std::string name = c.name;
    for (int i = 0; i < c.count; ++i) {
      Point3 p;
      if (name == "grid") {
        p = {static_cast<double>(i % 4), static_cast<double>(i / 4 % 4), static_cast<double>(i / 16)};
      } else if (name == "simplex") {
        const Point3 vertex[4] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
        const Point3& v = vertex[i % 4];
        const double spread = i % 7 == 0 ? 0.0 : 0.05;
        p = {v[0] + spread * normal(rng), v[1] + spread * normal(rng), v[2] + spread * normal(rng)};
      } else {
        p = {normal(rng), normal(rng), normal(rng)};
        const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (double& v : p) v /= length;
      }
      for (double& v : p) v = static_cast<float>(v);
      corners.push_back(p);
    }
    ExpectSameTetrahedron(corners);
    std::reverse(corners.begin(), corners.end());
    ExpectSameTetrahedron(corners);
  }
}

// Thin clouds as heavy smoothing of a two-component sample gives: nearly
// every sample a corner along a slightly bent curve, thickened by little
// more than the single-precision rounding, at the scale of the projected
// directions (about 1e-4) and away from the origin; and ordinary clouds for
// comparison. Every bound of the search must hold at that thinness.
TEST(TetrahedronChoiceIdentity, ThinCurvedCloudsMatchTheReference) {
  struct Case {
    const char* name;
    int count;
    Point3 bend;       // the curve: (t, bend[0] t^2 + bend[1] t^3, bend[2] t^3)
    double thickness;  // noise in the two thin directions, relative
    double offset;     // distance of the cloud from the origin, relative
  };
  const Case kCases[] = {
      {"bent_curve", 100, {0.02, 0.0, 1e-4}, 1e-7, 0.0},
      {"bent_curve_far_from_origin", 100, {0.02, 0.0, 1e-4}, 1e-7, 3.0},
      {"straight_line_with_rounding_noise", 100, {0.0, 0.0, 0.0}, 1e-7, 0.5},
      {"twisted_curve", 90, {0.3, 0.2, 0.05}, 1e-5, 0.2},
      {"flat_ribbon", 100, {0.05, 0.0, 0.0}, 1e-3, 0.0},
      {"ball", 80, {0.0, 0.0, 0.0}, 1.0, 0.0},
  };
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> along(-1.0, 1.0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A direction that is not an axis, so that the thin directions mix the
    // coordinates, as the projection's do.
    const Point3 u = {0.6, -0.48, 0.64}, v = {0.8, 0.36, -0.48}, w = {0.0, 0.8, 0.6};
    std::vector<Point3> corners;
    for (int i = 0; i < c.count; ++i) {
      const double t = along(rng);
      const double a = t, b = c.bend[0] * t * t + c.bend[1] * t * t * t + c.thickness * normal(rng);
      const double d = c.bend[2] * t * t * t + c.thickness * normal(rng) * (c.name[0] == 'f' ? 1e-3 : 1.0);
      Point3 p;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(1e-4 * (a * u[k] + b * v[k] + d * w[k] + c.offset * w[k]));
      corners.push_back(p);
    }
    ExpectSameTetrahedron(corners);
    std::reverse(corners.begin(), corners.end());
    ExpectSameTetrahedron(corners);
  }
}

// Clouds of one or two repeated points (a cube of one spectrum, a
// checkerboard) keep every sample as a corner: no quadruple has a volume,
// whatever the order, the signs of zero or the scale. Three values are the
// scan's again, where a repeated corner can give a rounding-sized volume.
TEST(TetrahedronChoiceIdentity, OneOrTwoRepeatedPointsHaveNoTetrahedron) {
  const Point3 p = {static_cast<float>(0.1), static_cast<float>(-2.5e-5), static_cast<float>(3.0)};
  const Point3 q = {static_cast<float>(-7.3e4), static_cast<float>(1.0 / 3.0), static_cast<float>(1e-30)};
  const Point3 r = {static_cast<float>(0.7), static_cast<float>(0.2), static_cast<float>(-0.9)};
  const Point3 zero = {0.0, 0.0, 0.0};
  const Point3 negativeZero = {-0.0, 0.0, -0.0};
  struct Case {
    const char* name;
    std::function<Point3(int)> at;
  };
  std::mt19937 rng(3);
  std::vector<int> coin(60);
  for (int& c : coin) c = static_cast<int>(rng() % 2);
  const Case kCases[] = {
      {"one_point", [&](int) { return p; }},
      {"alternating", [&](int i) { return i % 2 ? q : p; }},
      {"blocks", [&](int i) { return i / 7 % 2 ? p : q; }},
      {"random_pairs", [&](int i) { return coin[static_cast<std::size_t>(i)] ? p : q; }},
      {"signed_zeros", [&](int i) { return i % 3 ? zero : negativeZero; }},
      {"three_values", [&](int i) { return i % 3 == 0   ? p
                                           : i % 3 == 1 ? q
                                                        : r; }},
      {"two_zeros_and_a_point", [&](int i) { return i % 3 == 0   ? zero
                                                    : i % 3 == 1 ? negativeZero
                                                                 : r; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> corners;
    for (int i = 0; i < 60; ++i) corners.push_back(c.at(i));
    ExpectSameTetrahedron(corners);
  }
  // Far too many for the scan: the answer comes without it.
  std::vector<Point3> many;
  for (int i = 0; i < 20000; ++i) many.push_back(i % 5 ? p : q);
  EXPECT_FALSE(ChooseTetrahedron(many).found);
}

// Clouds whose coordinates are not finite, so large that the bounds
// overflow, or so small that the squares in the bounds, or the volumes
// themselves, fall below the normal range: the choice is still the plain
// scan's.
TEST(TetrahedronChoiceIdentity, ExtremeScalesMatchTheReference) {
  struct Case {
    const char* name;
    double scale;
    double special;  // one coordinate of corner 5, unless 0
  };
  const Case kCases[] = {
      {"infinite_coordinate", 1.0, std::numeric_limits<double>::infinity()},
      {"nan_coordinate", 1.0, std::numeric_limits<double>::quiet_NaN()},
      {"bounds_overflow", 3e102, 0.0},
      {"centre_overflows", 1.7e308, 0.0},
      {"squares_underflow", 1e-100, 0.0},
      {"subnormal_volumes", 1e-104, 0.0},
      {"all_volumes_zero", 1e-160, 0.0},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<Point3> corners;
      for (int i = 0; i < 30; ++i) corners.push_back({unit(rng) * c.scale, unit(rng) * c.scale, unit(rng) * c.scale});
      if (c.special != 0.0) corners[5][1] = c.special;
      ExpectSameTetrahedron(corners);
    }
  }
}

// The projected sample directions of a sample cube, as the three- and
// four-component searches project them.
std::vector<std::vector<double>> ProjectedSamples(const UnmixParams& params, const PlaneSet& channels, double scale) {
  const int k = params.components;
  BandPartition partition;
  EXPECT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
  PlaneSet directions = AllocPlaneSet(k + 2, std::int64_t{params.width} * params.height);
  auto mean = AllocZeroDoubles(k);
  const std::int64_t n = CollectDirections(params, channels, partition, directions, mean.get());
  Projection projection;
  EXPECT_EQ(ProjectDirections(directions, n, mean.get(), k, scale, projection, test_support::Quiet().Sink()), 0);
  std::vector<std::vector<double>> out;
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<double> row;
    for (int a = 0; a < projection.axisCount; ++a) row.push_back(projection.table[i][projection.axes[a]]);
    out.push_back(row);
  }
  return out;
}

TEST(CornerChoiceIdentity, SampleCubesMatchTheReference) {
  UnmixParams params;
  const PlaneSet three = SampleCube(256, 3, params);
  std::vector<Point2> samples;
  std::vector<cv::Point> points;
  for (const auto& row : ProjectedSamples(params, three, 10000.0)) {
    samples.push_back({row[0], row[1]});
    points.emplace_back(static_cast<int>(std::nearbyint(row[0])), static_cast<int>(std::nearbyint(row[1])));
  }
  std::vector<int> hull;
  cv::convexHull(points, hull, false, false);
  std::vector<Point2> corners;
  for (const int i : hull)
    corners.push_back({static_cast<double>(points[static_cast<std::size_t>(i)].x),
                       static_cast<double>(points[static_cast<std::size_t>(i)].y)});
  ExpectSameTriangle(corners, samples);

  const PlaneSet four = SampleCube(256, 4, params);
  std::vector<float> cloud;
  for (const auto& row : ProjectedSamples(params, four, 1.0))
    for (const double v : row) cloud.push_back(static_cast<float>(v));
  const auto count = static_cast<std::int64_t>(cloud.size() / 3);
  Hull3D fastHull(cloud.data(), count);
  reference::Hull3D slowHull(cloud.data(), count);
  fastHull.Build(test_support::Quiet().Sink());
  slowHull.Build(test_support::Quiet().Sink());
  float* fastVertices = nullptr;
  float* slowVertices = nullptr;
  std::int32_t* fastFaces = nullptr;
  std::int32_t* slowFaces = nullptr;
  std::int64_t fastCount = 0, slowCount = 0, fastFaceCount = 0, slowFaceCount = 0;
  ASSERT_EQ(fastHull.Export(fastVertices, fastCount, fastFaces, fastFaceCount), 1);
  ASSERT_EQ(slowHull.Export(slowVertices, slowCount, slowFaces, slowFaceCount), 1);
  ASSERT_EQ(fastCount, slowCount);
  ASSERT_EQ(fastFaceCount, slowFaceCount);
  EXPECT_EQ(std::memcmp(fastVertices, slowVertices, static_cast<std::size_t>(3 * fastCount) * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(fastFaces, slowFaces, static_cast<std::size_t>(3 * fastFaceCount) * sizeof(std::int32_t)), 0);
  std::vector<Point3> corners3;
  for (std::int64_t i = 0; i < fastCount; ++i)
    corners3.push_back({fastVertices[3 * i], fastVertices[3 * i + 1], fastVertices[3 * i + 2]});
  std::free(fastVertices);
  std::free(slowVertices);
  std::free(fastFaces);
  std::free(slowFaces);
  ExpectSameTetrahedron(corners3);
}

}  // namespace
}  // namespace unmix
