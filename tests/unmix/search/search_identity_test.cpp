// The fast search stages against their straightforward reference versions:
// same results to the bit and the same lines on standard output.

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "identity_fixtures.h"
#include "oracle_band_partition.h"
#include "platform/console.h"
#include "unmix/driver/messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

using testing::RandomCube;
using testing::SampleCube;

struct PartitionRun {
  int status = 0;
  BandPartition partition;
  std::string out;
};

template <typename Find>
PartitionRun RunPartition(const UnmixParams& params, const PlaneSet& channels, Find find) {
  PartitionRun run;
  platform::StringConsole console;
  {
    const ScopedMessageConsole scope(console);
    run.status = find(params, channels, run.partition);
  }
  run.out = console.Text();
  return run;
}

void ExpectSamePartition(const UnmixParams& params, const PlaneSet& channels) {
  const PartitionRun fast = RunPartition(params, channels, FindBandPartition);
  const PartitionRun slow = RunPartition(params, channels, oracle::FindBandPartition);
  EXPECT_EQ(fast.status, slow.status);
  EXPECT_EQ(fast.partition.bounds, slow.partition.bounds);
  EXPECT_EQ(fast.out, slow.out);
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
    for (const int components : {2, 3, 4}) {
      const UnmixParams params = testing::SmallParams(20, 12, 17, components);
      const PlaneSet channels = testing::MakeChannels(params, c.value);
      ExpectSamePartition(params, channels);
    }
  }
}

}  // namespace
}  // namespace unmix
