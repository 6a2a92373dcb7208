#include "unmix/solvers/abundance_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::MakeCase;
using test_support::MixRandomPixels;
using test_support::SetSpectrum;
using test_support::SolverCase;

// Component k's region is the 2 x 2 block at columns 3k, 3k+1 of lines 0, 1,
// filled with pure component k; its plane holds 100k + p at pixel p, so
// every moved item still names its origin.
SolverCase PureRegionCase(const std::vector<int>& peaks) {
  const int k = static_cast<int>(peaks.size());
  SolverCase c = MakeCase(3 * k, 3, 32, k);
  for (int i = 0; i < k; ++i) {
    const auto u = static_cast<std::size_t>(i);
    // Different widths keep spectra with equal peaks apart.
    SetSpectrum(c, i, BellSpectrum(32, peaks[u], 2.0 + i));
    c.regions.x0[u] = 3 * i;
    c.regions.x1[u] = 3 * i + 2;
    c.regions.y0[u] = 0;
    c.regions.y1[u] = 2;
    std::vector<double> amounts(static_cast<std::size_t>(k), 0.0);
    amounts[u] = 1000.0;
    for (int line = 0; line < 2; ++line) {
      for (int col = 3 * i; col < 3 * i + 2; ++col) test_support::MixPixel(c, c.Pixel(line, col), amounts);
    }
    for (std::int64_t p = 0; p < c.Pixels(); ++p) c.abundances[i][p] = 100.0 * i + static_cast<double>(p);
  }
  return c;
}

// Position i holds the region, spectrum and plane of component origins[i].
void ExpectOrigins(const SolverCase& c, const std::vector<int>& peaks, const std::vector<int>& origins) {
  for (std::size_t i = 0; i < origins.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i));
    const int k = origins[i];
    EXPECT_EQ(c.regions.x0[i], 3 * k);
    EXPECT_EQ(c.regions.x1[i], 3 * k + 2);
    EXPECT_EQ(c.regions.y0[i], 0);
    EXPECT_EQ(c.regions.y1[i], 2);
    const std::vector<double> spectrum = BellSpectrum(32, peaks[static_cast<std::size_t>(k)], 2.0 + k);
    for (int ch = 0; ch < 32; ++ch) {
      ASSERT_NEAR(c.spectra[ch][static_cast<int>(i)], spectrum[static_cast<std::size_t>(ch)], 1e-12)
          << "channel " << ch;
    }
    for (std::int64_t p = 0; p < c.Pixels(); ++p) {
      ASSERT_EQ(c.abundances[static_cast<std::int64_t>(i)][p], 100.0 * k + static_cast<double>(p)) << "pixel " << p;
    }
  }
}

TEST(OrderComponentsByPeak, RegionsSpectraAndPlanesMoveTogetherInPeakOrder) {
  struct Row {
    const char* name;
    std::vector<int> peaks;
    std::vector<int> origins;
  };
  const Row kRows[] = {
      {"20_5_12", {20, 5, 12}, {1, 2, 0}},
      {"already_sorted", {3, 9, 30}, {0, 1, 2}},
      {"equal_peaks_keep_search_order", {7, 3, 7}, {1, 0, 2}},
      {"four_reversed", {31, 20, 10, 0}, {3, 2, 1, 0}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::StringConsole console;
    MessageSink sink(console);
    SolverCase c = PureRegionCase(row.peaks);
    EXPECT_EQ(OrderComponentsByPeak(c.params, c.regions, c.channels, c.spectra, c.abundances, sink), 1);
    ExpectOrigins(c, row.peaks, row.origins);
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(OrderComponentsByPeak, PeakIsTheFirstChannelOfTheLargestValue) {
  // On entry component 0 holds its maximum at channels 25 and 4: the first
  // one counts, so it stays before component 1 peaking at 10.
  SolverCase c = PureRegionCase({4, 10});
  c.spectra[25][0] = 1.0;
  OrderComponentsByPeak(c.params, c.regions, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink());
  ExpectOrigins(c, {4, 10}, {0, 1});
}

TEST(OrderComponentsByPeak, SpectrumWithoutPositiveValueSortsAsChannelZero) {
  // An all-black region gives a zero spectrum; it has no peak and must sort
  // the same way whatever came before it.
  SolverCase c = PureRegionCase({12, 9, 6});
  for (int ch = 0; ch < 32; ++ch) c.spectra[ch][1] = 0.0;
  for (int line = 0; line < 2; ++line) {
    for (int col = 3; col < 5; ++col) {
      for (int ch = 0; ch < 32; ++ch) c.channels[ch][c.Pixel(line, col)] = 0.0;
    }
  }
  platform::StringConsole console;
  MessageSink sink(console);
  OrderComponentsByPeak(c.params, c.regions, c.channels, c.spectra, c.abundances, sink);
  EXPECT_EQ(c.regions.x0[0], 3);
  EXPECT_EQ(c.regions.x0[1], 6);
  EXPECT_EQ(c.regions.x0[2], 0);
  for (int ch = 0; ch < 32; ++ch) ASSERT_EQ(c.spectra[ch][0], 0.0) << ch;
  EXPECT_EQ(c.abundances[0][5], 105.0);
  EXPECT_EQ(c.abundances[1][5], 205.0);
  EXPECT_EQ(c.abundances[2][5], 5.0);
}

TEST(SolveAbundances, MethodOutsideTheTableLeavesZeroPlanesAndStillOrders) {
  for (const int method : {6, 4, -1, 7}) {
    SCOPED_TRACE("method " + std::to_string(method));
    platform::StringConsole console;
    MessageSink sink(console);
    SolverCase c = PureRegionCase({20, 5, 12});
    for (int k = 0; k < 3; ++k) {
      for (std::int64_t p = 0; p < c.Pixels(); ++p) c.abundances[k][p] = 0.0;
    }
    c.params.method = method;
    EXPECT_EQ(SolveAbundances(c.params, c.regions, c.channels, c.spectra, c.abundances, sink), 1);
    EXPECT_EQ(c.regions.x0[0], 3);
    EXPECT_EQ(c.regions.x0[1], 6);
    EXPECT_EQ(c.regions.x0[2], 0);
    EXPECT_NEAR(c.spectra[5][0], 1.0, 1e-12);
    for (int k = 0; k < 3; ++k) {
      for (std::int64_t p = 0; p < c.Pixels(); ++p) ASSERT_EQ(c.abundances[k][p], 0.0);
    }
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(SolveAbundances, EachMethodRecoversAnExactMixture) {
  struct Row {
    const char* name;
    int method;
    double tolerance;  // relative; least squares computes in single precision
  };
  const Row kRows[] = {
      {"real_time", 0, 1e-9},
      {"least_squares", 1, 1e-4},
      {"non_negative", 2, 1e-9},
      {"weighted", 3, 1e-9},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::StringConsole console;
    MessageSink sink(console);
    // 2 x 2 blocks of one mixture each, so the block method sees exact mixtures
    // too; its uncovered last block line and column are not checked.
    SolverCase c = MakeCase(6, 6, 32, 3);
    SetSpectrum(c, 0, BellSpectrum(32, 6, 3.0));
    SetSpectrum(c, 1, BellSpectrum(32, 14, 4.0));
    SetSpectrum(c, 2, BellSpectrum(32, 24, 3.0));
    std::vector<std::array<double, 3>> truth(static_cast<std::size_t>(c.Pixels()));
    for (int line = 0; line < 6; ++line) {
      for (int col = 0; col < 6; ++col) {
        const int block = (line / 2) * 3 + col / 2;
        const std::array<double, 3> a = {100.0 + 37.0 * block, 900.0 - 50.0 * block, 20.0 + 211.0 * (block % 4)};
        truth[static_cast<std::size_t>(c.Pixel(line, col))] = a;
        test_support::MixPixel(c, c.Pixel(line, col), {a[0], a[1], a[2]});
      }
    }
    for (std::size_t k = 0; k < 3; ++k) {
      c.regions.x0[k] = static_cast<int>(k);
      c.regions.x1[k] = static_cast<int>(k) + 1;
      c.regions.y1[k] = 1;
    }
    c.params.method = row.method;
    EXPECT_EQ(SolveAbundances(c.params, c.regions, c.channels, c.spectra, c.abundances, sink), 1);
    const int covered = row.method == 0 ? 4 : 6;
    for (int line = 0; line < covered; ++line) {
      for (int col = 0; col < covered; ++col) {
        const std::int64_t p = c.Pixel(line, col);
        for (int k = 0; k < 3; ++k) {
          const double want = truth[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)];
          ASSERT_NEAR(c.abundances[k][p], want, row.tolerance * want) << "line " << line << " column " << col;
        }
      }
    }
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(SolveAbundances, FailedMethodSkipsTheOrdering) {
  struct Row {
    const char* name;
    int method;
    int blockSize;
    bool negativeLastPixel;
    const char* text;
  };
  const Row kRows[] = {
      {"non_negative_last_pixel_without_component", 2, 2, true, ""},
      {"real_time_block_size_zero", 0, 0, false, kBlockSizeError},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::StringConsole console;
    MessageSink sink(console);
    SolverCase c = MakeCase(3, 2, 32, 2);
    SetSpectrum(c, 0, BellSpectrum(32, 20, 3.0));
    SetSpectrum(c, 1, BellSpectrum(32, 5, 3.0));
    MixRandomPixels(c, 5);
    // Any single-component fit of a wholly negative pixel is negative, so
    // every component is dropped.
    if (row.negativeLastPixel) test_support::MixPixel(c, c.Pixels() - 1, {-10.0, -20.0});
    c.regions.x0 = {0, 1, 0, 0};
    c.params.method = row.method;
    c.params.blockSize = row.blockSize;
    EXPECT_LT(SolveAbundances(c.params, c.regions, c.channels, c.spectra, c.abundances, sink), 0);
    EXPECT_EQ(c.regions.x0[0], 0);
    EXPECT_EQ(c.regions.x0[1], 1);
    EXPECT_EQ(console.Text(), row.text);
  }
}

}  // namespace
}  // namespace unmix
