#include "tolvaran/chunked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tolvaran/tolvaran.h"

namespace tolvaran::chunked {
namespace {

// A run in pieces refuses what the whole run refuses, in its words, before
// any piece is read: a caller would otherwise solve zeros, or reach LAPACK
// with too few channels for the bands.
TEST(Chunked, RefusesWhatTheWholeRunRefusesInItsWords) {
  struct Case {
    const char* name;
    int channels;
    Options options;
  };
  Options noGrey;
  noGrey.maxGrey = 0;
  Options four;
  four.components = 4;
  Options estimate;
  estimate.components = 0;
  const Case cases[] = {
      {"grey scale 0", 32, noGrey},
      {"too few channels for two", 3, Options{}},
      {"too few channels for four", 12, four},
      {"too few channels for an estimate", 6, estimate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(16 * 16 * c.channels), 100);
    const RunResult whole = Unmix({values.data(), 16, 16, c.channels}, c.options);
    ASSERT_EQ(whole.outcome, Outcome::kRefused);
    EXPECT_EQ(RunRefusal(16, 16, c.channels, c.options), whole.messages);

    GridBuilder builder(16, 16, c.channels, c.options);
    std::string messages;
    std::vector<std::uint16_t> grid(static_cast<std::size_t>(builder.GridHeight() * builder.GridWidth() * c.channels));
    ASSERT_EQ(builder.Add(0, 0, builder.GridHeight(), builder.GridWidth(), grid.data(), messages), Outcome::kDone);
    const GridSearch searched = builder.Search();
    EXPECT_EQ(searched.outcome, Outcome::kRefused);
    EXPECT_EQ(searched.messages, whole.messages);
  }
  EXPECT_EQ(RunRefusal(16, 16, 32, Options{}), "");
  EXPECT_EQ(RunRefusal(std::int64_t{1} << 40, 16, 32, Options{}),
            "the image size is more than 2147483647 lines or columns\n");

  // A solve in pieces: the library's words for the same spectra.
  std::vector<std::uint16_t> values(16 * 16 * 8, 100);
  std::vector<double> zero(8 * 2, 0.0);
  for (int c = 0; c < 8; ++c) zero[static_cast<std::size_t>(c * 2)] = 1.0 + c;
  Options options;
  options.method = 2;
  const SolveResult whole = Solve({values.data(), 16, 16, 8}, zero, 2, options);
  ASSERT_EQ(whole.outcome, Outcome::kRefused);
  EXPECT_EQ(SolveRefusal(16, 16, 8, options, zero, 2), whole.messages);
  options.maxGrey = -1;
  EXPECT_EQ(SolveRefusal(16, 16, 8, options, zero, 2), "the maximal grey value must be positive, not -1\n");
}

TEST(Chunked, RegionSpectraRefusesPatchesWithoutValues) {
  const std::array<Rect, 4> regions = {Rect{0, 0, 2, 2}, Rect{4, 4, 2, 3}, Rect{}, Rect{}};
  const std::vector<double> patch(2 * 3 * 8, 10.0);
  const struct {
    const char* name;
    std::vector<const double*> patches;
    std::array<Rect, 4> regions;
    std::string message;
  } cases[] = {
      {"first null", {nullptr, patch.data()}, regions, "the patch of region 1 does not hold its values\n"},
      {"second null", {patch.data(), nullptr}, regions, "the patch of region 2 does not hold its values\n"},
      {"negative height",
       {patch.data(), patch.data()},
       {Rect{0, 0, -2, 2}, regions[1]},
       "the patch of region 1 does not hold its values\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegionTable table = RegionSpectra(c.patches, c.regions, 2, 8, true);
    EXPECT_EQ(table.outcome, Outcome::kRefused);
    EXPECT_EQ(table.messages, c.message);
  }
  const RegionTable table = RegionSpectra({patch.data(), patch.data()}, regions, 2, 8, true);
  ASSERT_EQ(table.outcome, Outcome::kDone) << table.messages;
  EXPECT_EQ(table.searchOrder, std::vector<double>(16, 1.0));  // each spectrum at a peak of 1
}

}  // namespace
}  // namespace tolvaran::chunked
