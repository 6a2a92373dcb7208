#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::LuMessages;
using test_support::MakeCase;
using test_support::MixPixel;
using test_support::MixRandomPixels;
using test_support::SetPixel;
using test_support::SetSpectrum;
using test_support::SolverCase;

TEST(NonNegative, RecoversPositiveMixtures) {
  SolverCase c = MakeCase(6, 4, 32, 3);
  SetSpectrum(c, 0, BellSpectrum(32, 6, 3.0));
  SetSpectrum(c, 1, BellSpectrum(32, 14, 4.0));
  SetSpectrum(c, 2, BellSpectrum(32, 24, 3.0));
  const auto truth = MixRandomPixels(c, 17);
  EXPECT_EQ(UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  for (int k = 0; k < 3; ++k) {
    for (std::int64_t p = 0; p < c.Pixels(); ++p) {
      const double want = truth[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
      ASSERT_NEAR(c.abundances[k][p], want, 1e-9 * want) << "component " << k << " pixel " << p;
    }
  }
}

// Four channels (values need not be grey levels here). The unconstrained fit
// of the pixel is (0.5, -1, -3); without component 2 the fit of components 0
// and 1 is (0.2, 0.2), so dropping the most negative first keeps component 1,
// while dropping component 1 first would not.
SolverCase DropOrderCase() {
  SolverCase c = MakeCase(1, 1, 4, 3);
  SetSpectrum(c, 0, {1.0, 4.0, 0.0, 0.0});
  SetSpectrum(c, 1, {0.0, 1.0, 0.0, 0.0});
  SetSpectrum(c, 2, {0.1, 0.0, 1.0, 0.0});
  // 0.5 * s0 - s1 - 3 * s2, plus a residual in channel 3 no spectrum explains.
  SetPixel(c, 0, {0.2, 1.0, -3.0, 5.0});
  return c;
}

TEST(NonNegative, DropsTheMostNegativeComponentFirst) {
  SolverCase c = DropOrderCase();
  // The unconstrained fit is what the example says it is.
  EXPECT_EQ(UnmixLeastSquares(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_NEAR(c.abundances[0][0], 0.5, 1e-5);
  EXPECT_NEAR(c.abundances[1][0], -1.0, 1e-5);
  EXPECT_NEAR(c.abundances[2][0], -3.0, 1e-5);

  SolverCase d = DropOrderCase();
  EXPECT_EQ(UnmixNonNegative(d.params, d.channels, d.spectra, d.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_NEAR(d.abundances[0][0], 0.2, 1e-12);
  EXPECT_NEAR(d.abundances[1][0], 0.2, 1e-12);
  EXPECT_EQ(d.abundances[2][0], 0.0);
}

TEST(NonNegative, StillNegativeComponentIsDroppedInALaterPass) {
  // Disjoint spectra fit independently: (0.5, -1, -3) stays (0.5, -1) after
  // the first drop, so component 1 goes too.
  SolverCase c = MakeCase(1, 1, 4, 3);
  SetSpectrum(c, 0, {1.0, 0.0, 0.0, 0.0});
  SetSpectrum(c, 1, {0.0, 1.0, 0.0, 0.0});
  SetSpectrum(c, 2, {0.0, 0.0, 1.0, 0.0});
  SetPixel(c, 0, {0.5, -1.0, -3.0, 9.0});
  EXPECT_EQ(UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_EQ(c.abundances[0][0], 0.5);
  EXPECT_EQ(c.abundances[1][0], 0.0);
  EXPECT_EQ(c.abundances[2][0], 0.0);
}

TEST(NonNegative, DarkPixelsGetZeros) {
  struct Row {
    const char* name;
    std::vector<double> values;
  };
  // The second row's fit is clearly non-zero; only its brightness makes it dark.
  const Row kRows[] = {
      {"all_zero", {0.0, 0.0, 0.0, 0.0}},
      {"below_1e-9", {0.0, 5e-10, 0.0, 0.0}},
      {"negative_sum", {4.0, 0.0, 0.0, -5.0}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = MakeCase(2, 1, 4, 2);
    SetSpectrum(c, 0, {1.0, 1.0, 0.0, 0.0});
    SetSpectrum(c, 1, {0.0, 0.0, 1.0, 1.0});
    SetPixel(c, 0, row.values);
    MixPixel(c, 1, {3.0, 4.0});
    EXPECT_EQ(UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
    EXPECT_EQ(c.abundances[0][0], 0.0);
    EXPECT_EQ(c.abundances[1][0], 0.0);
    EXPECT_NEAR(c.abundances[0][1], 3.0, 1e-12);
    EXPECT_NEAR(c.abundances[1][1], 4.0, 1e-12);
  }
}

TEST(NonNegative, IdenticalSpectraReportEverySolveAndGiveZeros) {
  platform::StringConsole console;
  MessageSink sink(console);
  SolverCase c = MakeCase(3, 1, 32, 2);
  SetSpectrum(c, 0, BellSpectrum(32, 9, 3.0));
  SetSpectrum(c, 1, BellSpectrum(32, 9, 3.0));
  MixRandomPixels(c, 4);
  EXPECT_EQ(UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, sink), 1);
  // One failing solve per pixel: the zero solution has nothing negative to drop.
  EXPECT_EQ(console.Text(), LuMessages(3));
  for (int k = 0; k < 2; ++k) {
    for (std::int64_t p = 0; p < c.Pixels(); ++p) ASSERT_EQ(c.abundances[k][p], 0.0);
  }
}

TEST(NonNegative, ResultReflectsOnlyTheLastPixel) {
  struct Row {
    const char* name;
    std::int64_t negativePixel;
    int result;
  };
  const Row kRows[] = {{"negative_last", 2, -1}, {"negative_first", 0, 1}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = MakeCase(3, 1, 8, 2);
    SetSpectrum(c, 0, BellSpectrum(8, 2, 1.5));
    SetSpectrum(c, 1, BellSpectrum(8, 5, 1.5));
    MixRandomPixels(c, 8);
    MixPixel(c, row.negativePixel, {-10.0, -20.0});
    EXPECT_EQ(UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()),
              row.result);
    // The planes are complete either way, with nothing negative.
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(c.abundances[k][row.negativePixel], 0.0);
      for (std::int64_t p = 0; p < c.Pixels(); ++p) EXPECT_GE(c.abundances[k][p], 0.0);
    }
    EXPECT_GT(c.abundances[0][1], 0.0);
  }
}

// The solve straight from a raw cube converts each batch where it sums it:
// the same values, lines and result as from planes made of the cube, to
// the bit, over shapes that leave remainders everywhere (channels not a
// multiple of four, pixels not a multiple of eight or of a batch, more than
// one chunk), dark pixels, saturated ones, failing pivots, and divisors.
TEST(NonNegative, FromTheCubeGivesThePlanesBitsAndLines) {
  struct Row {
    const char* name;
    int width, height, channels, k;
    bool identical;  // two equal spectra: every pixel's solves fail
    std::vector<double> divisors;
  };
  const Row kRows[] = {
      {"k2_7_channels", 97, 61, 7, 2, false, {1.0, 1.0}},
      {"k3_13_channels_scaled", 53, 101, 13, 3, false, {2.0, 0.37, 1.0}},
      {"k4_32_channels", 131, 67, 32, 4, false, {1.0, 1.0, 1.0, 1.0}},
      {"k4_one_line", 1027, 1, 9, 4, false, {3.0, 1.0, 1.0, 0.5}},
      {"k2_identical", 70, 70, 16, 2, true, {1.0, 1.0}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = MakeCase(row.width, row.height, row.channels, row.k);
    for (int j = 0; j < row.k; ++j) {
      const int peak = row.identical ? row.channels / 2 : (2 * j + 1) * row.channels / (2 * row.k);
      SetSpectrum(c, j, BellSpectrum(row.channels, peak, 0.3 * row.channels / row.k + 0.5));
    }
    const std::int64_t pixels = c.Pixels();
    std::mt19937 rng(static_cast<unsigned>(row.width * 131 + row.channels));
    std::uniform_int_distribution<int> level(0, 3000);
    std::vector<std::uint16_t> cube(static_cast<std::size_t>(pixels * row.channels));
    for (std::int64_t p = 0; p < pixels; ++p) {
      for (int ch = 0; ch < row.channels; ++ch) {
        // A dark stretch, a saturated pixel, the rest noise over a mixture.
        const bool dark = p % 997 < 40;
        std::uint16_t v = dark ? 0 : static_cast<std::uint16_t>(level(rng));
        if (p == pixels / 3) v = 65535;
        cube[static_cast<std::size_t>(p * row.channels + ch)] = v;
        c.channels[ch][p] = static_cast<double>(v);
      }
    }
    platform::StringConsole planesText;
    MessageSink planesSink(planesText);
    const int fromPlanes = UnmixNonNegative(c.params, c.channels, c.spectra, c.abundances, planesSink);
    platform::StringConsole cubeText;
    MessageSink cubeSink(cubeText);
    std::vector<double> out(static_cast<std::size_t>(pixels * row.k));
    const int fromCube =
        UnmixNonNegativeFromCube(c.params, cube.data(), c.spectra, row.divisors.data(), out.data(), cubeSink);
    EXPECT_EQ(fromCube, fromPlanes);
    EXPECT_EQ(cubeText.Text(), planesText.Text());
    if (row.identical) {
      EXPECT_FALSE(cubeText.Text().empty());
    }
    std::size_t differing = 0;
    for (std::int64_t p = 0; p < pixels; ++p) {
      for (int j = 0; j < row.k; ++j) {
        const double want = c.abundances[j][p] / row.divisors[static_cast<std::size_t>(j)];
        const double got = out[static_cast<std::size_t>(p * row.k + j)];
        differing += std::memcmp(&want, &got, sizeof want) != 0;
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace unmix
