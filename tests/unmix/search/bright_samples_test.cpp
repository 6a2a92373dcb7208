#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "unmix/core/messages.h"
#include "unmix/search/bright_samples.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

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
  ASSERT_EQ(CollectBrightSamples(params, channels, samples, test_support::Quiet().Sink()), 0);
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
  ASSERT_EQ(CollectBrightSamples(params, channels, samples, test_support::Quiet().Sink()), 0);
  EXPECT_EQ(samples.count, 2);  // columns 0 and 2 of line 0
}

TEST(CollectBrightSamples, DarkImageGivesNoSampleAndNoMessage) {
  UnmixParams params = SmallParams(4, 4, 3);
  PlaneSet channels = MakeChannels(params, [](int, int, int) { return 0.0; });
  platform::StringConsole console;
  MessageSink sink(console);
  BrightSamples samples;
  ASSERT_EQ(CollectBrightSamples(params, channels, samples, sink), 0);
  EXPECT_EQ(samples.count, 0);
  // Whether no sample is a failure is the caller's to say.
  EXPECT_EQ(console.Text(), "");
}

// The sums a read takes line by line for the grid it is made for.
std::unique_ptr<const GridBrightness> SumsWhileReading(const UnmixParams& params, const PlaneSet& channels) {
  GridBrightnessBuilder builder(params);
  for (int y = 0; y < params.height; ++y)
    for (int c = 0; c < params.channels; ++c)
      builder.AddLine(y, c, channels[c] + static_cast<std::int64_t>(y) * params.width);
  return builder.Finish();
}

struct Kept {
  std::vector<double> values;
  std::int64_t bright = 0;
  std::int64_t kept = 0;
  bool operator==(const Kept&) const = default;
};

Kept EveryThird(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* sums = nullptr) {
  Kept out;
  LargeArray<double> values;
  EXPECT_EQ(CollectEveryStepthBrightSample(params, channels, 3, values, out.bright, out.kept,
                                           test_support::Quiet().Sink(), sums),
            0);
  out.values.assign(values.begin(), values.end());
  return out;
}

// The sums taken while reading decide exactly as sums over the planes; they
// are used only for the grid they were taken on.
TEST(CollectBrightSamples, SumsTakenWhileReadingDecideAsThePlanesDo) {
  struct Case {
    int width, height, channels, step, searchWidth, searchHeight;
  };
  const Case kCases[] = {{37, 23, 7, 2, 37, 23}, {37, 23, 7, 1, 30, 11}, {40, 33, 5, 3, 29, 33}};
  std::mt19937 rng(5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", step " << c.step);
    UnmixParams params = SmallParams(c.width, c.height, c.channels);
    params.sampleStep = c.step;
    params.searchWidth = c.searchWidth;
    params.searchHeight = c.searchHeight;
    params.maxGrey = 4095;  // rounds on every division
    params.brightnessThreshold = 0.5 * c.channels * 0.5;
    std::uniform_int_distribution<int> value(0, 4095);
    std::vector<double> cube(static_cast<std::size_t>(c.width * c.height * c.channels));
    for (double& v : cube) v = value(rng);
    const auto at = [&](int x, int y, int ch) {
      return cube[static_cast<std::size_t>((ch * c.height + y) * c.width + x)];
    };
    const PlaneSet plain = MakeChannels(params, at);
    const PlaneSet read = MakeChannels(params, at);
    const auto sums = SumsWhileReading(params, read);
    ASSERT_NE(sums, nullptr);

    BrightSamples want;
    BrightSamples got;
    ASSERT_EQ(CollectBrightSamples(params, plain, want, test_support::Quiet().Sink()), 0);
    ASSERT_EQ(CollectBrightSamples(params, read, got, test_support::Quiet().Sink(), sums.get()), 0);
    ASSERT_GT(want.count, 0);
    ASSERT_EQ(got.count, want.count);
    for (int ch = 0; ch < c.channels; ++ch)
      for (std::int64_t j = 0; j < want.count; ++j) ASSERT_EQ(got.matrix[ch][j], want.matrix[ch][j]);
    EXPECT_TRUE(EveryThird(params, read, sums.get()) == EveryThird(params, plain));

    // Sums of a dark image stand for these planes only when their grid is
    // this one: then no sample is bright; on any other grid the planes decide.
    const PlaneSet dark = MakeChannels(params, [](int, int, int) { return 0.0; });
    const auto darkSums = SumsWhileReading(params, dark);
    BrightSamples none;
    ASSERT_EQ(CollectBrightSamples(params, read, none, test_support::Quiet().Sink(), darkSums.get()), 0);
    EXPECT_EQ(none.count, 0);
    UnmixParams otherGrid = params;
    otherGrid.sampleStep = c.step + 1;
    const auto otherSums = SumsWhileReading(otherGrid, dark);
    BrightSamples planes;
    ASSERT_EQ(CollectBrightSamples(params, read, planes, test_support::Quiet().Sink(), otherSums.get()), 0);
    EXPECT_EQ(planes.count, want.count);
  }
}

}  // namespace
}  // namespace unmix
