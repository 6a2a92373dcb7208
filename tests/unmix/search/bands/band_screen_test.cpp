#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/quiet_sink.h"
#include "support/search_cubes.h"
#include "unmix/reference/band_partition.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/bands/band_screen.h"
#include "unmix/search/bright_samples.h"

namespace unmix {
namespace {

TEST(CandidateRuns, CoverEveryCandidateOnceInOrder) {
  struct Case {
    int components;
    int channels;
  };
  const Case kCases[] = {{2, 7}, {2, 40}, {3, 10}, {3, 33}, {4, 13}, {4, 14}, {4, 41}, {2, 6}, {4, 12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.components) + " of " + std::to_string(c.channels));
    std::vector<BandPartition> expected;
    ForEachBandCandidate(c.components, c.channels, [&](const BandPartition& p, int) { expected.push_back(p); });
    std::vector<BandPartition> listed;
    for (const CandidateRun& run : CandidateRuns(c.components, c.channels)) {
      EXPECT_EQ(run.firstIndex, static_cast<std::int64_t>(listed.size()));
      EXPECT_LT(run.lastBegin, run.lastEnd);
      for (int last = run.lastBegin; last < run.lastEnd; ++last) {
        BandPartition p = run.prefix;
        p.bounds[c.components - 1] = last;
        listed.push_back(p);
      }
    }
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
      EXPECT_EQ(listed[i].bounds, expected[i].bounds) << "candidate " << i;
  }
}

// Every candidate's bound against the value the decomposition gives it:
// random mixtures with many channels, and cubes whose band means are nearly
// or exactly dependent, where the smallest singular value is rounding noise.
TEST(BandScreen, NoCandidateExceedsItsBound) {
  struct Case {
    std::string name;
    UnmixParams params;
    PlaneSet channels;
  };
  std::vector<Case> cases;
  std::mt19937 rng(515);
  for (int trial = 0; trial < 6; ++trial) {
    Case c{"random " + std::to_string(trial), {}, {}};
    c.channels = test_support::RandomCube(rng, 2 + trial % 3, c.params, 48, 20);
    cases.push_back(std::move(c));
  }
  for (const int components : {2, 3, 4}) {
    Case flat{"equal channels " + std::to_string(components), test_support::SmallParams(24, 16, 40, components), {}};
    flat.channels = test_support::MakeChannels(flat.params, [](int x, int y, int) { return 100.0 + 10.0 * x + y; });
    cases.push_back(std::move(flat));
    Case two{"two sources " + std::to_string(components), test_support::SmallParams(24, 16, 40, components), {}};
    two.channels =
        test_support::MakeChannels(two.params, [](int x, int y, int ch) { return (ch + 1.0) * x + (40.0 - ch) * y; });
    cases.push_back(std::move(two));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int k = c.params.components;
    const int channelCount = c.params.channels;
    BrightSamples samples;
    ASSERT_EQ(CollectBrightSamples(c.params, c.channels, samples, test_support::Quiet().Sink()), 0);
    const int step = c.params.bandSampleStep;
    const std::int64_t m = (samples.count + step - 1) / step;
    if (m < k) continue;
    std::vector<double> kept(static_cast<std::size_t>(channelCount * m));
    for (int ch = 0; ch < channelCount; ++ch)
      for (std::int64_t j = 0; j < m; ++j) kept[static_cast<std::size_t>(ch * m + j)] = samples.matrix[ch][j * step];
    const BandScreen screen(kept.data(), m, k, channelCount);
    cv::Mat matrix(k, static_cast<int>(m), CV_32F);
    cv::Mat singular;
    std::int64_t checked = 0;
    for (const CandidateRun& run : CandidateRuns(k, channelCount)) {
      screen.BoundRun(run, [&](const BandPartition& candidate, std::int64_t index, const BandScreen::Bound& bound) {
        for (int band = 0; band < k; ++band)
          reference::FillBandRow(samples.matrix, step, candidate.bounds, band, matrix);
        cv::SVD::compute(matrix, singular, cv::SVD::NO_UV);
        const double value = singular.at<float>(k - 1);
        ASSERT_GE(bound.upper, value) << "candidate " << index;
        ASSERT_LE(bound.likely, bound.upper) << "candidate " << index;
        ++checked;
      });
    }
    EXPECT_EQ(checked, ForEachBandCandidate(k, channelCount, [](const BandPartition&, int) {}));
  }
}

}  // namespace
}  // namespace unmix
