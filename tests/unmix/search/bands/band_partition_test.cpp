#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/search/bands/band_partition.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

std::vector<int> Inner(const BandPartition& p, int components) {
  return std::vector<int>(p.bounds.begin() + 1, p.bounds.begin() + components);
}

TEST(ForEachBandCandidate, EnumeratesEveryAllowedPartitionOnceInOrder) {
  struct Case {
    const char* name;
    int components;
    int channels;
    std::int64_t count;
  };
  const Case kCases[] = {
      {"two_of_32", 2, 32, 26},     {"three_of_32", 3, 32, 276}, {"four_of_32", 4, 32, 1540},
      {"two_just_enough", 2, 7, 1}, {"two_too_few", 2, 6, 0},    {"four_just_enough", 4, 13, 1},
      {"four_too_few", 4, 12, 0},   {"one_component", 1, 32, 0}, {"five_components", 5, 32, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int>> seen;
    std::vector<int> changed;
    const std::int64_t count = ForEachBandCandidate(c.components, c.channels, [&](const BandPartition& p, int first) {
      EXPECT_EQ(p.bounds[0], 0);
      EXPECT_EQ(p.bounds[c.components], c.channels);
      for (int band = 0; band + 1 < c.components; ++band) EXPECT_GE(p.bounds[band + 1] - p.bounds[band], 3);
      EXPECT_GE(p.bounds[c.components] - p.bounds[c.components - 1], 4);
      seen.push_back(Inner(p, c.components));
      changed.push_back(first);
    });
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), c.count);
    // Strictly ascending, first boundary most significant: no repeats, and
    // a tie in the scores resolves to the smaller boundaries.
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()) == seen.end());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i == 0) {
        EXPECT_EQ(changed[i], 0);
        continue;
      }
      const auto diff = std::mismatch(seen[i].begin(), seen[i].end(), seen[i - 1].begin());
      // Inner boundary j moves bands j and j + 1 (0-based j - 1 and j).
      EXPECT_EQ(changed[i], static_cast<int>(diff.first - seen[i].begin()));
    }
  }
}

// One sample per band of `truth`, each lit only over its band: the matrix
// of that partition is a multiple of the identity, every other partition
// mixes bands and scores lower.
PlaneSet PureBandCube(UnmixParams& params, const std::vector<int>& truth) {
  const int k = static_cast<int>(truth.size()) - 1;
  params = SmallParams(2 * k, 1, truth.back(), k);
  params.bandSampleStep = 1;
  return MakeChannels(params, [&](int x, int, int ch) {
    const int band = x / 2;
    return ch >= truth[band] && ch < truth[band + 1] ? 1024.0 : 0.0;
  });
}

TEST(FindBandPartition, FindsThePartitionTheSamplesAreBuiltOn) {
  struct Case {
    const char* name;
    std::vector<int> bounds;
  };
  const Case kCases[] = {
      {"two_first", {0, 3, 32}},          {"two_last", {0, 28, 32}},           {"two_middle", {0, 17, 32}},
      {"three_first", {0, 3, 6, 32}},     {"three_last", {0, 25, 28, 32}},     {"four_first", {0, 3, 6, 9, 32}},
      {"four_last", {0, 22, 25, 28, 32}}, {"four_middle", {0, 7, 15, 20, 32}},
  };
  platform::StringConsole console;
  MessageSink sink(console);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params;
    PlaneSet channels = PureBandCube(params, c.bounds);
    BandPartition partition;
    ASSERT_EQ(FindBandPartition(params, channels, partition, sink), 0);
    EXPECT_EQ(std::vector<int>(partition.bounds.begin(), partition.bounds.begin() + params.components + 1), c.bounds);
  }
  EXPECT_EQ(console.Text(), "");
}

// Two samples lit over channels 0-2 and 6-8 of 9: splitting at 4 gives the
// diagonal (3/4, 3/5) and splitting at 5 gives (3/5, 3/4), the same numbers
// swapped, so the two tie exactly and both beat the split at 3.
TEST(FindBandPartition, EqualScoresKeepTheFirstCandidate) {
  UnmixParams params = SmallParams(4, 1, 9, 2);
  params.bandSampleStep = 1;
  PlaneSet channels = MakeChannels(params, [](int x, int, int ch) {
    if (x == 0) return ch < 3 ? 1024.0 : 0.0;
    return ch >= 6 ? 1024.0 : 0.0;
  });
  BandPartition partition;
  ASSERT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
  EXPECT_EQ(partition.bounds[1], 4);
  EXPECT_EQ(partition.bounds[2], 9);
}

TEST(FindBandPartition, KeepsOnlyEveryStepthBrightSample) {
  // At step 3 the kept samples 0 and 3 are pure in the bands (0, 10, 32);
  // the four skipped ones are pure in (0, 20, 32) and would win if kept.
  struct Case {
    const char* name;
    int step;
    int split;
  };
  const Case kCases[] = {{"step_3_keeps_0_and_3", 3, 10}, {"step_1_keeps_all", 1, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(12, 1, 32, 2);
    params.bandSampleStep = c.step;
    PlaneSet channels = MakeChannels(params, [](int x, int, int ch) {
      const int sample = x / 2;
      const int split = sample % 3 == 0 ? 10 : 20;
      const bool lower = sample < 3;
      return (ch < split) == lower ? 1024.0 : 0.0;
    });
    BandPartition partition;
    ASSERT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
    EXPECT_EQ(partition.bounds[1], c.split);
  }
}

TEST(FindBandPartition, PresetSplitsNeedNoSamples) {
  UnmixParams params = SmallParams(4, 4, 16, 3);
  params.presetBandSplit1 = 5;
  params.presetBandSplit2 = 11;
  PlaneSet channels = MakeChannels(params, [](int, int, int) { return 0.0; });
  BandPartition partition;
  ASSERT_EQ(FindBandPartition(params, channels, partition, test_support::Quiet().Sink()), 0);
  EXPECT_EQ(std::vector<int>(partition.bounds.begin(), partition.bounds.begin() + 4), (std::vector<int>{0, 5, 11, 16}));
}

TEST(FindBandPartition, ReportsWhyNoPartitionCanBeFound) {
  struct Case {
    const char* name;
    int channels;
    int components;
    int split1;
    int litSamples;  // grid samples lit over channels 0-2 and, when `both`, 4 and up
    bool both;
    std::string message;
  };
  const Case kCases[] = {
      {"too_few_channels", 6, 2, 0, 4, true, TooFewChannelsForBandsMessage(6, 2)},
      {"no_bright_sample", 16, 2, 0, 0, true, kNoBrightSampleForBands},
      {"fewer_kept_than_bands", 16, 3, 0, 2, true, TooFewBandSamplesMessage(2, 3)},
      {"every_score_zero", 16, 2, 0, 4, false, kNoPartitionScores},
      {"preset_beyond_channels", 16, 2, 16, 4, true, BadPresetBandsMessage(16, 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(8, 1, c.channels, c.components);
    params.bandSampleStep = 1;
    params.presetBandSplit1 = c.split1;
    PlaneSet channels = MakeChannels(params, [&](int x, int, int ch) {
      if (x / 2 >= c.litSamples) return 0.0;
      if (ch < 3) return 1024.0;
      // Lit in the upper channels on alternate samples only, so the two
      // bands differ when they are lit at all.
      return c.both && ch >= 4 && (x / 2) % 2 == 1 ? 1024.0 : 0.0;
    });
    platform::StringConsole console;
    MessageSink sink(console);
    BandPartition partition;
    partition.bounds.fill(-7);
    EXPECT_EQ(FindBandPartition(params, channels, partition, sink), -1);
    EXPECT_EQ(console.Text(), c.message);
    EXPECT_EQ(partition.bounds[1], -7);  // untouched
  }
}

}  // namespace
}  // namespace unmix

namespace unmix {
namespace {

// The memory bound counts every candidate the search holds, each at the
// least its partition, place and two bounds (40 bytes) and its score (16):
// every candidate up to kHeldCandidates, then that many, so that hundreds of
// channels with four components (160 million candidates at 1000) still run.
TEST(BandPartitionPeakBytes, CoversEveryHeldCandidate) {
  UnmixParams params;
  SetDefaults(params);
  params.width = params.searchWidth = 8;
  params.height = params.searchHeight = 8;
  for (int k = 2; k <= kMaxComponents; ++k) {
    for (const int c : {3 * k + 1, 3 * k + 8, 40, 90, 300, 1000}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", c " + std::to_string(c));
      params.channels = c;
      const std::int64_t count = ForEachBandCandidate(k, c, [](const BandPartition&, int) {});
      const std::int64_t held = std::min(count, kHeldCandidates);
      EXPECT_GE(BandPartitionPeakBytes(params, k), static_cast<std::uint64_t>(56 * held));
      if (count > 4 * kHeldCandidates) {
        EXPECT_LT(BandPartitionPeakBytes(params, k), static_cast<std::uint64_t>(56 * count / 4));
      }
    }
    params.channels = 3 * k;  // too few channels: nothing is searched
    EXPECT_EQ(BandPartitionPeakBytes(params, k), 0u);
  }
  params.channels = 2000000000;  // past counting
  EXPECT_EQ(BandPartitionPeakBytes(params, 4), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace unmix
