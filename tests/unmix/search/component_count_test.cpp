#include "unmix/search/component_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "support/temp_dir.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

using test_support::MakeChannels;
using test_support::SmallParams;

// One bright grid pixel holding `value` in channel 0 only: the root-scaled
// matrix is a single column with one entry sqrt(value) / maxGrey, which is
// also its only singular value.
TEST(EstimateComponentCount, RootMustStrictlyExceedTheThreshold) {
  struct Case {
    const char* name;
    int maxGrey;
    double value;
    double threshold;
    int expected;
  };
  const Case kCases[] = {
      // 0.25 and its root 0.5 are exact in single precision.
      {"root_equal_to_threshold", 4, 1, 0.5, 2},
      {"root_just_above_threshold", 4, 1, 0.4999, 1},
      // 0.16 rounds to a float whose double root lies just below 0.4 (its
      // single-precision root would round up to 0.4f and count).
      {"value_0_16_at_default_threshold", 25, 16, 0.4, 2},
      {"value_above_0_16", 25, 17, 0.4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnmixParams params = SmallParams(2, 2, 32);
    params.maxGrey = c.maxGrey;
    params.singularValueThreshold = c.threshold;
    const PlaneSet channels =
        MakeChannels(params, [&](int x, int y, int ch) { return x == 0 && y == 0 && ch == 0 ? c.value : 0.0; });
    EXPECT_EQ(EstimateComponentCount(params, channels, test_support::Quiet().Sink()), c.expected);
  }
}

// Fewer bright samples than channels: only as many singular values exist,
// and each of them may count.
TEST(EstimateComponentCount, FewerSamplesThanChannelsCountOnlyTheirValues) {
  for (int bright : {1, 3, 5}) {
    SCOPED_TRACE(std::to_string(bright) + " bright samples");
    UnmixParams params = SmallParams(20, 2, 32);  // grid pixels at columns 0, 2, ..., 18 of line 0
    params.maxGrey = 16;
    // Bright sample i lights channels 4i ... 4i+3 only: orthogonal columns,
    // each with the singular value 0.5.
    const PlaneSet channels = MakeChannels(params, [&](int x, int y, int ch) {
      const int sample = x / 2;
      return y == 0 && x % 2 == 0 && sample < bright && ch / 4 == sample ? 16.0 : 0.0;
    });
    EXPECT_EQ(EstimateComponentCount(params, channels, test_support::Quiet().Sink()), bright);
  }
}

TEST(EstimateComponentCount, NoBrightSampleReportsAndAssumesTwo) {
  platform::StringConsole console;
  MessageSink sink(console);
  UnmixParams params = SmallParams(8, 6, 32);
  // Channel sum of value / maxGrey: 32 x 12 / 4096 = 0.09375, below the threshold.
  const PlaneSet channels = MakeChannels(params, [](int, int, int) { return 12.0; });
  EXPECT_EQ(EstimateComponentCount(params, channels, sink), 2);
  EXPECT_EQ(console.Text(), kNoBrightSampleForEstimate);
}

// Reads a cube file (per pixel `channels` little-endian 16-bit values) into
// a channel set.
PlaneSet LoadCube(const std::string& path, const UnmixParams& params) {
  const std::vector<unsigned char> bytes = test_support::ReadBytes(path);
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  PlaneSet channels = AllocPlaneSet(params.channels, pixels);
  if (bytes.size() != static_cast<std::size_t>(pixels * params.channels * 2)) return PlaneSet();
  for (std::int64_t p = 0; p < pixels; ++p)
    for (int ch = 0; ch < params.channels; ++ch) {
      const std::size_t at = static_cast<std::size_t>((p * params.channels + ch) * 2);
      channels[ch][p] = bytes[at] | (bytes[at + 1] << 8);
    }
  return channels;
}

// Synthetic fluorescence cubes with shot noise and known component counts.
TEST(EstimateComponentCount, FindsTheComponentsOfGeneratedCubes) {
  for (int components : {2, 3, 4}) {
    SCOPED_TRACE(std::to_string(components) + " components");
    test_support::TempDir dir;
    const auto made = test_support::RunProgram(
        MAKE_SAMPLE_CUBE_EXE,
        {"-x", "128", "-y", "128", "-n", std::to_string(components), "-r", "3", dir.Path().string()});
    ASSERT_EQ(made.status, 0) << made.out;
    const UnmixParams params = SmallParams(128, 128, 32);
    const PlaneSet channels = LoadCube(dir.File("cube.raw"), params);
    ASSERT_TRUE(channels);
    EXPECT_EQ(EstimateComponentCount(params, channels, test_support::Quiet().Sink()), components);
  }
}

// Through the whole program: an estimate is clamped to 2 ... 4, a count
// given on the command line is used as it is. The output holds one 16-bit
// plane per component.
TEST(EstimateComponentCount, RunClampsTheEstimateButNotAGivenCount) {
  constexpr int kSide = 32, kChannels = 32;
  struct Case {
    const char* name;
    int groups;  // pixels cycle through this many disjoint 5-channel spectra
    const char* count;
    std::size_t planes;
  };
  const Case kCases[] = {
      {"estimate_1_raised_to_2", 1, "0", 2},  {"negative_count_estimates_too", 1, "-3", 2},
      {"estimate_6_lowered_to_4", 6, "0", 4}, {"estimate_3_kept", 3, "1", 3},
      {"given_5_not_clamped", 1, "5", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::vector<std::uint16_t> values;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const int group = (x / 2 + y / 2) % c.groups;
        for (int ch = 0; ch < kChannels; ++ch) values.push_back(ch / 5 == group ? 800 : 0);
      }
    test_support::WriteBytes(dir.File("in.raw"), test_support::CubeBytes(values));
    const auto result =
        test_support::RunProgram(TOLVARAN_EXE, {"-x", std::to_string(kSide), "-y", std::to_string(kSide), "-m", "1000",
                                                "-n", c.count, dir.File("in.raw"), dir.File("out.raw")});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(test_support::ReadBytes(dir.File("out.raw")).size(), c.planes * kSide * kSide * 2);
  }
}

}  // namespace
}  // namespace unmix
