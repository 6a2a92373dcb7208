#include "unmix/solvers/weighted.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using test_support::MixRandomPixels;
using test_support::SetPixel;
using test_support::SetSpectrum;
using test_support::SolverCase;

// One channel of width x height filled with `value`, and its weights.
struct WeightCase {
  ImageDims dims;
  PlaneSet channel;
  PlaneSet weights;
  double threshold = 10.0;

  WeightCase(int width, int height, double value)
      : dims{width, height, 4096},
        channel(AllocPlaneSet(1, static_cast<std::int64_t>(width) * height)),
        weights(AllocPlaneSet(1, static_cast<std::int64_t>(width) * height)) {
    for (std::int64_t p = 0; p < channel.RowLength(); ++p) channel[0][p] = value;
  }
  double& Value(int line, int col) { return channel[0][static_cast<std::int64_t>(line) * dims.width + col]; }
  double Weight(int line, int col) const { return weights[0][static_cast<std::int64_t>(line) * dims.width + col]; }
  void Compute() { EXPECT_EQ(ComputeChannelWeights(dims, 1, &threshold, channel, weights), 1); }
};

TEST(ChannelWeights, UniformChannelUsesTheNeighbourhoodInsideAndTheValueOnTheEdge) {
  WeightCase w(6, 5, 100.0);
  w.Compute();
  const double inner = 1.0 / (900.0 * 0.3333333333333333);
  const double edge = 1.0 / 100.0;
  for (int line = 0; line < 5; ++line) {
    for (int col = 0; col < 6; ++col) {
      // Two columns and lines on the right and bottom take the edge rule, one on the left and top.
      const bool onEdge = line == 0 || line >= 3 || col == 0 || col >= 4;
      EXPECT_EQ(w.Weight(line, col), onEdge ? edge : inner) << "line " << line << " column " << col;
    }
  }
}

TEST(ChannelWeights, InnerWeightFollowsTheNeighbourhoodSum) {
  // A bright neighbour lowers the weight of the pixels around it only.
  WeightCase w(6, 6, 100.0);
  w.Value(2, 2) = 1000.0;
  w.Compute();
  EXPECT_EQ(w.Weight(1, 1), 1.0 / (1800.0 * 0.3333333333333333));
  EXPECT_EQ(w.Weight(2, 2), 1.0 / (1800.0 * 0.3333333333333333));
  EXPECT_EQ(w.Weight(3, 3), 1.0 / (1800.0 * 0.3333333333333333));
  EXPECT_EQ(w.Weight(1, 3), 1.0 / (1800.0 * 0.3333333333333333));
  EXPECT_EQ(w.Weight(1, 4), 1.0 / 100.0);  // column width-2: edge rule
}

TEST(ChannelWeights, SampleMustExceedTheThreshold) {
  struct Row {
    const char* name;
    double value;
    bool weighted;
  };
  const Row kRows[] = {
      {"at_threshold", 10.0, false},
      {"just_above", 10.5, true},
      {"negative_beyond", -10.5, true},
      {"not_a_number", std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    WeightCase w(5, 5, 100.0);
    w.Value(0, 0) = row.value;  // edge pixel
    w.Value(1, 1) = row.value;  // inner pixel
    w.Compute();
    EXPECT_EQ(w.Weight(0, 0) != 0.0, row.weighted);
    EXPECT_EQ(w.Weight(1, 1) != 0.0, row.weighted);
    if (row.weighted) {
      EXPECT_EQ(w.Weight(0, 0), 1.0 / row.value);
    }
  }
}

TEST(ChannelWeights, SmallImagesUseOnlyTheEdgeRule) {
  struct Row {
    const char* name;
    int width, height;
  };
  const Row kRows[] = {{"two_by_two", 2, 2}, {"one_line", 4, 1}, {"one_column", 1, 3}, {"single_pixel", 1, 1}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    WeightCase w(row.width, row.height, 0.0);
    for (int line = 0; line < row.height; ++line) {
      for (int col = 0; col < row.width; ++col) w.Value(line, col) = 20.0 + 10.0 * (line * row.width + col);
    }
    w.Compute();
    for (int line = 0; line < row.height; ++line) {
      for (int col = 0; col < row.width; ++col) {
        EXPECT_EQ(w.Weight(line, col), 1.0 / w.Value(line, col)) << "line " << line << " column " << col;
      }
    }
  }
}

TEST(Weighted, RecoversPositiveMixtures) {
  SolverCase c = MakeCase(5, 4, 32, 3);
  SetSpectrum(c, 0, BellSpectrum(32, 6, 3.0));
  SetSpectrum(c, 1, BellSpectrum(32, 14, 4.0));
  SetSpectrum(c, 2, BellSpectrum(32, 24, 3.0));
  const auto truth = MixRandomPixels(c, 23);
  EXPECT_EQ(UnmixWeighted(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  for (int k = 0; k < 3; ++k) {
    for (std::int64_t p = 0; p < c.Pixels(); ++p) {
      const double want = truth[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
      ASSERT_NEAR(c.abundances[k][p], want, 1e-9 * want) << "component " << k << " pixel " << p;
    }
  }
}

TEST(Weighted, SameSpectrumEverywhereGivesTheSameCoefficientsInsideAndOnTheEdge) {
  // Not an exact mixture, so the weights matter; inside and edge weights of
  // one pixel differ only by a common factor, which cancels.
  SolverCase c = MakeCase(5, 5, 8, 2);
  SetSpectrum(c, 0, BellSpectrum(8, 2, 1.0));
  SetSpectrum(c, 1, BellSpectrum(8, 5, 1.0));
  for (std::int64_t p = 0; p < c.Pixels(); ++p) SetPixel(c, p, {40, 300, 120, 60, 200, 500, 90, 30});
  EXPECT_EQ(UnmixWeighted(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  const std::int64_t inner = c.Pixel(2, 2);
  for (const std::int64_t p : {c.Pixel(0, 0), c.Pixel(3, 3), c.Pixel(4, 1)}) {
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(c.abundances[k][p], c.abundances[k][inner], 1e-9 * c.abundances[k][inner]);
  }
  EXPECT_GT(c.abundances[0][inner], 0.0);
}

TEST(Weighted, FaintChannelsDoNotPullTheFit) {
  // The spectrum also covers channels 3 ... 5, where the pixel is at or
  // below the threshold; an unweighted fit would be pulled well below 200.
  SolverCase c = MakeCase(2, 2, 6, 1);
  SetSpectrum(c, 0, {0.5, 1.0, 0.5, 0.5, 0.5, 0.5});
  for (std::int64_t p = 0; p < c.Pixels(); ++p) SetPixel(c, p, {100.0, 200.0, 100.0, 3.0, 9.0, 0.5});
  EXPECT_EQ(UnmixWeighted(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  for (std::int64_t p = 0; p < c.Pixels(); ++p) EXPECT_NEAR(c.abundances[0][p], 200.0, 1e-12);
}

TEST(Weighted, AllDarkPixelPrintsBothMessagesAndGetsZeros) {
  platform::StringConsole console;
  MessageSink sink(console);
  SolverCase c = MakeCase(2, 2, 8, 2);
  SetSpectrum(c, 0, BellSpectrum(8, 2, 1.0));
  SetSpectrum(c, 1, BellSpectrum(8, 5, 1.0));
  for (std::int64_t p = 0; p < c.Pixels(); ++p) MixPixel(c, p, {400.0, 300.0});
  // Every sample at or below the threshold; the brightness alone would not make it dark.
  SetPixel(c, c.Pixel(1, 0), {10, 10, 10, 10, 10, 10, 10, 10});
  EXPECT_EQ(UnmixWeighted(c.params, c.channels, c.spectra, c.abundances, sink), 1);
  EXPECT_EQ(console.Text(), LuMessages(1));
  EXPECT_EQ(c.abundances[0][c.Pixel(1, 0)], 0.0);
  EXPECT_EQ(c.abundances[1][c.Pixel(1, 0)], 0.0);
  EXPECT_NEAR(c.abundances[0][c.Pixel(1, 1)], 400.0, 1e-9);
}

TEST(Weighted, NegativeFitDropsTheComponentAndRefits) {
  // Equal samples get equal weights, so this is the plain fit: 100 * s0 -
  // 100 * s1 exactly; component 1 is dropped and s0 alone gives 500 / 7.
  SolverCase c = MakeCase(1, 1, 4, 2);
  SetSpectrum(c, 0, {1.0, 1.0, 1.0, 2.0});
  SetSpectrum(c, 1, {0.0, 0.0, 0.0, 1.0});
  SetPixel(c, 0, {100.0, 100.0, 100.0, 100.0});
  EXPECT_EQ(UnmixWeighted(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_NEAR(c.abundances[0][0], 500.0 / 7.0, 1e-12);
  EXPECT_EQ(c.abundances[1][0], 0.0);
}

}  // namespace
}  // namespace unmix
