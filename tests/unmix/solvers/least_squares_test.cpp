#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/quiet_sink.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/least_squares.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::MakeCase;
using test_support::MixPixel;
using test_support::MixRandomPixels;
using test_support::SetSpectrum;
using test_support::SolverCase;

SolverCase FourComponents(int width, int height) {
  SolverCase c = MakeCase(width, height, 32, 4);
  SetSpectrum(c, 0, BellSpectrum(32, 4, 3.0));
  SetSpectrum(c, 1, BellSpectrum(32, 11, 4.0));
  SetSpectrum(c, 2, BellSpectrum(32, 18, 3.0));
  SetSpectrum(c, 3, BellSpectrum(32, 26, 4.0));
  return c;
}

TEST(LeastSquares, RecoversExactMixturesWithinSinglePrecision) {
  SolverCase c = FourComponents(7, 5);
  const auto truth = MixRandomPixels(c, 11);
  EXPECT_EQ(UnmixLeastSquares(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  for (int k = 0; k < 4; ++k) {
    for (std::int64_t p = 0; p < c.Pixels(); ++p) {
      const double want = truth[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
      // Single precision with overlapping spectra: a few parts in 10^4 of the grey scale.
      ASSERT_NEAR(c.abundances[k][p], want, 0.5) << "component " << k << " pixel " << p;
    }
  }
}

TEST(LeastSquares, KeepsNegativeAbundances) {
  SolverCase c = FourComponents(2, 1);
  MixPixel(c, 0, {800.0, -150.0, 400.0, 0.0});
  MixPixel(c, 1, {0.0, 0.0, 0.0, 0.0});  // dark pixel
  EXPECT_EQ(UnmixLeastSquares(c.params, c.channels, c.spectra, c.abundances, test_support::Quiet().Sink()), 1);
  EXPECT_NEAR(c.abundances[1][0], -150.0, 0.5);
  EXPECT_NEAR(c.abundances[0][0], 800.0, 0.5);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(c.abundances[k][1], 0.0) << k;
}

TEST(LeastSquares, PrintsNothing) {
  platform::StringConsole console;
  MessageSink sink(console);
  SolverCase c = FourComponents(3, 3);
  SetSpectrum(c, 1, BellSpectrum(32, 4, 3.0));  // a duplicate spectrum: singular, not an error
  MixRandomPixels(c, 2);
  EXPECT_EQ(UnmixLeastSquares(c.params, c.channels, c.spectra, c.abundances, sink), 1);
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
