#include "unmix/search/bands/band_rows.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/worker_limits.h"

namespace unmix {
namespace {

KeptSamples RandomKept(int channels, std::int64_t count, std::uint32_t seed) {
  KeptSamples kept;
  kept.count = count;
  kept.values = LargeArray<double>(static_cast<std::size_t>(channels) * static_cast<std::size_t>(count));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(channels) * static_cast<std::size_t>(count); ++i)
    kept.values[i] = i % 11 == 0 ? 0.0 : value(rng) * std::ldexp(1.0, static_cast<int>(i % 7) - 3);
  return kept;
}

void ExpectSameRow(const std::vector<float>& row, const RowRange& range, const std::vector<float>& expected,
                   const RowRange& expectedRange) {
  ASSERT_EQ(row.size(), expected.size());
  EXPECT_EQ(std::memcmp(row.data(), expected.data(), row.size() * sizeof(float)), 0);
  EXPECT_EQ(range.largest, expectedRange.largest);
  EXPECT_EQ(range.smallestNonZero, expectedRange.smallestNonZero);
}

// Enough samples that the all-finite check and the parallel rows split into
// several chunks when workers allow.
constexpr int kChannels = 12;
constexpr std::int64_t kCount = 16384;

TEST(KeptSamples, AllFiniteFindsAValueThatIsNotInAnyChunk) {
  struct Case {
    const char* name;
    int channel;  // -1: none changed
    double value;
    bool finite;
  };
  const Case kCases[] = {
      {"all_finite", -1, 0.0, true},
      {"nan_first_channel", 0, std::numeric_limits<double>::quiet_NaN(), false},
      {"infinity_middle_channel", kChannels / 2, std::numeric_limits<double>::infinity(), false},
      {"minus_infinity_last_channel", kChannels - 1, -std::numeric_limits<double>::infinity(), false},
      {"largest_double_is_finite", kChannels - 1, std::numeric_limits<double>::max(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeptSamples kept = RandomKept(kChannels, kCount, 3);
    // The channel's last sample: the whole row must be looked at.
    if (c.channel >= 0) kept.values[static_cast<std::size_t>((c.channel + 1) * kCount - 1)] = c.value;
    test_support::ForEachWorkerLimit([&] { EXPECT_EQ(AllFinite(kept, kChannels), c.finite); });
  }
}

// A row built on its own, the rows of one running sum split among the
// workers, and a running sum carried on in steps give the same floats and
// ranges: the search mixes all three.
TEST(BandRows, EveryWayOfBuildingARowGivesTheSameFloats) {
  const KeptSamples kept = RandomKept(kChannels, kCount, 7);
  const int begin = 2;
  const int ends[] = {5, 6, 9, kChannels};
  const auto row = [&](int end) {
    std::vector<float> values(static_cast<std::size_t>(kCount));
    const RowRange range = FillRow(kept, begin, end, values.data());
    EXPECT_EQ(range.largest, RangeOf(values.data(), kCount).largest);
    EXPECT_EQ(range.smallestNonZero, RangeOf(values.data(), kCount).smallestNonZero);
    return std::make_pair(values, range);
  };

  test_support::ForEachWorkerLimit([&] {
    std::vector<std::vector<float>> rows(std::size(ends), std::vector<float>(static_cast<std::size_t>(kCount)));
    std::vector<float*> rowOfEnd(kChannels + 1);
    for (std::size_t i = 0; i < std::size(ends); ++i) rowOfEnd[static_cast<std::size_t>(ends[i])] = rows[i].data();
    std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
    FillRowsParallel(kept, begin, kChannels, rowOfEnd, rangeOfEnd);
    for (std::size_t i = 0; i < std::size(ends); ++i) {
      SCOPED_TRACE(ends[i]);
      const auto [expected, expectedRange] = row(ends[i]);
      ExpectSameRow(rows[i], rangeOfEnd[static_cast<std::size_t>(ends[i])], expected, expectedRange);
    }
  });

  std::vector<double> sums(static_cast<std::size_t>(kCount));
  int upTo = begin;
  for (const int end : ends) {
    SCOPED_TRACE(end);
    AddChannels(kept, upTo, end, sums.data());
    upTo = end;
    std::vector<float> carried(static_cast<std::size_t>(kCount));
    const RowRange range = RowOfSums(sums.data(), kCount, static_cast<double>(end - begin), carried.data());
    const auto [expected, expectedRange] = row(end);
    ExpectSameRow(carried, range, expected, expectedRange);
  }
}

}  // namespace
}  // namespace unmix
