#include <gtest/gtest.h>

#include "platform/console.h"
#include "search_fixtures.h"
#include "unmix/driver/messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

using testing::MakeChannels;
using testing::SmallParams;

// Grey scale 8 and threshold 0.25 keep every sum exact in binary, so "equal"
// really is equal.
TEST(CollectBrightSamples, KeepsGridPixelsStrictlyAboveThresholdInScanOrder) {
  UnmixParams params = SmallParams(6, 4, 2);
  params.maxGrey = 8;
  params.brightnessThreshold = 0.25;
  // Grid: columns 0, 2, 4 of lines 0 and 2. Per pixel both channels hold v.
  //   line 0: v = 1 (sum exactly 0.25), 4, 0
  //   line 2: v = 16, 2 (sum 0.5), 1
  // Off-grid pixels are bright but must never be sampled.
  const auto value = [](int x, int y, int) -> double {
    if (x % 2 != 0 || y % 2 != 0) return 4000.0;
    const double grid[2][3] = {{1, 4, 0}, {16, 2, 1}};
    return grid[y / 2][x / 2];
  };
  PlaneSet channels = MakeChannels(params, value);
  BrightSamples samples;
  ASSERT_EQ(CollectBrightSamples(params, channels, samples), 0);
  ASSERT_EQ(samples.count, 3);
  ASSERT_EQ(samples.matrix.RowCount(), 2);
  // Root-scaled: sqrt(4) / 8, sqrt(16) / 8, sqrt(2) / 8.
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_DOUBLE_EQ(samples.matrix[ch][0], 0.25);
    EXPECT_DOUBLE_EQ(samples.matrix[ch][1], 0.5);
    EXPECT_DOUBLE_EQ(samples.matrix[ch][2], 1.4142135623730951 / 8);
  }
}

TEST(CollectBrightSamples, ScansOnlyTheSearchArea) {
  UnmixParams params = SmallParams(8, 8, 1);
  params.searchWidth = 3;
  params.searchHeight = 1;
  PlaneSet channels = MakeChannels(params, [](int, int, int) { return 4096.0; });
  BrightSamples samples;
  ASSERT_EQ(CollectBrightSamples(params, channels, samples), 0);
  EXPECT_EQ(samples.count, 2);  // columns 0 and 2 of line 0
}

TEST(CollectBrightSamples, DarkImageGivesNoSampleAndNoMessage) {
  UnmixParams params = SmallParams(4, 4, 3);
  PlaneSet channels = MakeChannels(params, [](int, int, int) { return 0.0; });
  platform::StringConsole console;
  ScopedMessageConsole scope(console);
  BrightSamples samples;
  ASSERT_EQ(CollectBrightSamples(params, channels, samples), 0);
  EXPECT_EQ(samples.count, 0);
  // Whether no sample is a failure is the caller's to say.
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
