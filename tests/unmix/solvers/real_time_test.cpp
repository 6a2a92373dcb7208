#include "unmix/solvers/real_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::LuMessages;
using test_support::MakeCase;
using test_support::MixPixel;
using test_support::SetSpectrum;
using test_support::SolverCase;

// Two components peaking in channels 5 and 20 of 32; every pixel the same mixture.
SolverCase UniformCase(int width, int height, int blockSize) {
  SolverCase c = MakeCase(width, height, 32, 2);
  SetSpectrum(c, 0, BellSpectrum(32, 5, 3.0));
  SetSpectrum(c, 1, BellSpectrum(32, 20, 3.0));
  for (std::int64_t p = 0; p < c.Pixels(); ++p) MixPixel(c, p, {300.0, 700.0});
  // Stored without a check, so a case can pass zero or a negative size through to the solver.
  c.params.blockSize = blockSize;
  return c;
}

TEST(RealTime, BandBoundsAreMidpointsBetweenSortedPeaks) {
  struct Row {
    const char* name;
    std::vector<int> peaks;
    std::vector<int> bounds;
  };
  const Row kRows[] = {
      {"peaks_5_20", {5, 20}, {0, 12, 26}},
      {"peaks_20_5_sorted_first", {20, 5}, {0, 12, 26}},
      {"three_peaks", {3, 30, 10}, {0, 6, 20, 31}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const int k = static_cast<int>(row.peaks.size());
    SolverCase c = MakeCase(4, 4, 32, k);
    for (int i = 0; i < k; ++i) SetSpectrum(c, i, BellSpectrum(32, row.peaks[static_cast<std::size_t>(i)], 2.0));
    BandBounds bounds{};
    PlaneSet matrix = BandMatrix(c.params, c.spectra, bounds);
    ASSERT_TRUE(matrix);
    for (std::size_t j = 0; j < row.bounds.size(); ++j) EXPECT_EQ(bounds[j], row.bounds[j]) << j;
  }
}

TEST(RealTime, ChannelsAboveTheLastBandDoNotCount) {
  // Peaks 5 and 20 leave channels 26 ... 31 out of every band: light there
  // must not change the result.
  SolverCase clean = UniformCase(6, 6, 2);
  SolverCase extra = UniformCase(6, 6, 2);
  for (int ch = 26; ch < 32; ++ch) {
    for (std::int64_t p = 0; p < extra.Pixels(); ++p) extra.channels[ch][p] += 500.0;
  }
  UnmixRealTime(clean.params, clean.channels, clean.spectra, clean.abundances, test_support::Quiet().Sink());
  UnmixRealTime(extra.params, extra.channels, extra.spectra, extra.abundances, test_support::Quiet().Sink());
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(clean.abundances[k][0], k == 0 ? 300.0 : 700.0, 1e-9);
    EXPECT_EQ(extra.abundances[k][0], clean.abundances[k][0]);
  }
}

TEST(RealTime, BlocksStopShortOfTheLastBlockLineAndColumn) {
  struct Row {
    const char* name;
    int width, height, blockSize;
    int coveredColumns, coveredLines;
  };
  const Row kRows[] = {
      {"multiple_of_block", 8, 8, 2, 6, 6},
      {"one_line_over", 8, 9, 2, 6, 8},
      {"block_of_one", 5, 4, 1, 4, 3},
      {"block_of_three", 10, 6, 3, 9, 3},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = UniformCase(row.width, row.height, row.blockSize);
    EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
    for (int line = 0; line < row.height; ++line) {
      for (int col = 0; col < row.width; ++col) {
        const bool covered = line < row.coveredLines && col < row.coveredColumns;
        const std::int64_t p = c.Pixel(line, col);
        if (covered) {
          ASSERT_NEAR(c.abundances[0][p], 300.0, 1e-9) << "line " << line << " column " << col;
          ASSERT_NEAR(c.abundances[1][p], 700.0, 1e-9) << "line " << line << " column " << col;
        } else {
          ASSERT_EQ(c.abundances[0][p], 0.0) << "line " << line << " column " << col;
          ASSERT_EQ(c.abundances[1][p], 0.0) << "line " << line << " column " << col;
        }
      }
    }
  }
}

TEST(RealTime, ImageNotLargerThanTheBlockGetsNoBlock) {
  struct Row {
    const char* name;
    int width, height;
  };
  const Row kRows[] = {{"height_equal", 6, 2}, {"width_equal", 2, 6}, {"smaller", 1, 1}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = UniformCase(row.width, row.height, 2);
    EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
    for (int k = 0; k < 2; ++k) {
      for (std::int64_t p = 0; p < c.Pixels(); ++p) ASSERT_EQ(c.abundances[k][p], 0.0);
    }
  }
}

TEST(RealTime, BlockAveragesItsPixels) {
  // A block's four pixels differ; the block gets the solution of their mean.
  SolverCase c = UniformCase(3, 3, 2);
  MixPixel(c, c.Pixel(0, 0), {100.0, 0.0});
  MixPixel(c, c.Pixel(0, 1), {300.0, 400.0});
  MixPixel(c, c.Pixel(1, 0), {500.0, 800.0});
  MixPixel(c, c.Pixel(1, 1), {300.0, 0.0});
  UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink());
  for (const std::int64_t p : {c.Pixel(0, 0), c.Pixel(0, 1), c.Pixel(1, 0), c.Pixel(1, 1)}) {
    EXPECT_NEAR(c.abundances[0][p], 300.0, 1e-9);
    EXPECT_NEAR(c.abundances[1][p], 300.0, 1e-9);
  }
}

TEST(RealTime, AdjacentPeaksGiveASingularBandMatrixInEveryBlock) {
  struct Row {
    const char* name;
    int peak0, peak1;
  };
  const Row kRows[] = {{"peaks_0_and_1", 0, 1}, {"both_in_channel_0", 0, 0}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::StringConsole console;
    MessageSink sink(console);
    // 6 x 4 with blocks of 2: one block line, two block columns.
    SolverCase c = MakeCase(6, 4, 32, 2);
    SetSpectrum(c, 0, BellSpectrum(32, row.peak0, 3.0));
    SetSpectrum(c, 1, BellSpectrum(32, row.peak1, 3.0));
    for (std::int64_t p = 0; p < c.Pixels(); ++p) MixPixel(c, p, {300.0, 700.0});
    EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, sink), 1);
    EXPECT_EQ(console.Text(), LuMessages(2));
    for (int k = 0; k < 2; ++k) {
      for (std::int64_t p = 0; p < c.Pixels(); ++p) ASSERT_EQ(c.abundances[k][p], 0.0);
    }
  }
}

TEST(RealTime, NegativeSolutionBecomesZeroForThatComponentOnly) {
  // Component 1's spectrum is narrow and sits inside component 0's wide one;
  // taking some of it away keeps every channel positive but gives it a
  // negative amount.
  SolverCase c = MakeCase(3, 3, 32, 2);
  SetSpectrum(c, 0, BellSpectrum(32, 10, 8.0));
  SetSpectrum(c, 1, BellSpectrum(32, 20, 1.5));
  for (std::int64_t p = 0; p < c.Pixels(); ++p) MixPixel(c, p, {1000.0, -200.0});
  for (int ch = 0; ch < 32; ++ch) ASSERT_GT(c.channels[ch][0], 0.0) << ch;
  EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  for (const std::int64_t p : {c.Pixel(0, 0), c.Pixel(1, 1)}) {
    EXPECT_NEAR(c.abundances[0][p], 1000.0, 1e-9);
    EXPECT_EQ(c.abundances[1][p], 0.0);
  }
}

TEST(RealTime, SpectrumNotPeakingAtOneIsRescaledInPlace) {
  SolverCase c = UniformCase(4, 4, 2);
  for (int ch = 0; ch < 32; ++ch) c.spectra[ch][1] *= 4.0;
  EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_EQ(c.spectra[20][1], 1.0);
  EXPECT_NEAR(c.abundances[1][0], 700.0, 1e-9);
}

TEST(RealTime, ZeroSpectrumStaysZeroAndEveryBlockReportsTheSingularSystem) {
  // A black region's spectrum cannot be scaled to peak 1; it must not fill
  // the table with NaN.
  platform::StringConsole console;
  MessageSink sink(console);
  SolverCase c = UniformCase(4, 3, 2);
  for (int ch = 0; ch < 32; ++ch) c.spectra[ch][1] = 0.0;
  EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, sink), 1);
  for (int ch = 0; ch < 32; ++ch) ASSERT_EQ(c.spectra[ch][1], 0.0) << ch;
  EXPECT_EQ(console.Text(), LuMessages(1));
  EXPECT_EQ(c.abundances[0][0], 0.0);
}

TEST(RealTime, BlockSizeBelowOneIsRefused) {
  for (const int blockSize : {0, -2}) {
    SCOPED_TRACE(blockSize);
    platform::StringConsole console;
    MessageSink sink(console);
    SolverCase c = UniformCase(4, 4, blockSize);
    EXPECT_EQ(UnmixRealTime(c.params, c.channels, c.spectra, c.abundances, sink), -1);
    EXPECT_EQ(console.Text(), kBlockSizeError);
    for (std::int64_t p = 0; p < c.Pixels(); ++p) ASSERT_EQ(c.abundances[0][p], 0.0);
  }
}

}  // namespace
}  // namespace unmix
