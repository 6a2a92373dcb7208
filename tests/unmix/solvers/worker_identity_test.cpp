// The methods on several worker threads: pixels, messages and results must
// be those of the run on one thread, whatever the split.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/parallel.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"
#include "unmix/reference/abundance_methods.h"
#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/weighted.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::MakeCase;
using test_support::ScopedWorkerLimit;
using test_support::SetSpectrum;
using test_support::SolverCase;

using Method = int (*)(const UnmixParams&, const PlaneSet&, PlaneSet&, PlaneSet&, MessageSink&);

using test_support::ExpectSameOutcome;
using test_support::Outcome;  // bits: abundances, spectra

// Runs on a copy, so every worker limit starts from the same tables.
Outcome RunWith(const SolverCase& input, Method method, int workers) {
  const UnmixParams& in = input.params;
  SolverCase c = test_support::CopyCase(input);
  ScopedWorkerLimit limit(workers);
  platform::StringConsole console;
  MessageSink sink(console);
  Outcome o;
  o.result = method(c.params, c.channels, c.spectra, c.abundances, sink);
  o.text = console.Text();
  test_support::AppendBits(c.abundances, in.components, c.Pixels(), o.bits);
  test_support::AppendBits(c.spectra, in.channels, in.components, o.bits);
  return o;
}

// Bell spectra peaking at `peaks`; pixels random grey levels with a few
// dark ones, enough of them for three chunks with lines of odd length.
SolverCase RandomCase(const std::vector<int>& peaks, unsigned seed) {
  const int k = static_cast<int>(peaks.size());
  SolverCase c = MakeCase(131, 97, 12, k);
  for (int i = 0; i < k; ++i) SetSpectrum(c, i, BellSpectrum(12, peaks[static_cast<std::size_t>(i)], 2.0));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(0, 4095);
  for (std::int64_t p = 0; p < c.Pixels(); ++p) {
    const bool dark = p % 1000 == 999;
    for (int ch = 0; ch < 12; ++ch) c.channels[ch][p] = dark ? 0.0 : grey(rng);
  }
  return c;
}

TEST(SolverWorkers, EveryWorkerLimitGivesTheOneThreadOutcome) {
  struct Row {
    const char* name;
    Method method;
    std::vector<int> peaks;
    int blockSize;
  };
  const Row kRows[] = {
      {"real_time", UnmixRealTime, {2, 6, 10}, 4},
      {"real_time_block_1", UnmixRealTime, {2, 9}, 1},
      // Adjacent peaks: an empty band, both messages from every block.
      {"real_time_singular", UnmixRealTime, {0, 1, 7}, 1},
      {"least_squares", UnmixLeastSquares, {1, 5, 8, 11}, 4},
      {"non_negative", UnmixNonNegative, {2, 6, 10}, 4},
      {"weighted", UnmixWeighted, {3, 8}, 4},
  };
  unsigned seed = 11;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SolverCase c = RandomCase(row.peaks, seed++);
    c.params.blockSize = row.blockSize;
    const Outcome want = RunWith(c, row.method, 1);
    for (const int workers : {2, 3}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      ExpectSameOutcome(RunWith(c, row.method, workers), want);
    }
  }
}

// Two components over three channels, the second spectrum 1e200 in channel
// 1, so a pixel with a sample there has an infinite normal entry: its lower
// solve fails ("sol_Y" alone) and the upper one runs on the z the previous
// pixel left. Such pixels sit in every even column, so each chunk of lines
// begins with one that reads the last pixel of the chunk before. Line 10
// and line 80 are dark: both messages per pixel, from the first and the
// last of three chunks.
TEST(SolverWorkers, MessagesAndHandedOnStateCrossChunksInPixelOrder) {
  SolverCase c = MakeCase(128, 100, 3, 2);
  c.params.weightThreshold = 0;
  SetSpectrum(c, 0, {1.0, 0.0, 0.0});
  SetSpectrum(c, 1, {0.0, 1e200, 1.0});
  std::string expected;
  for (int line = 0; line < c.params.height; ++line) {
    const bool dark = line == 10 || line == 80;
    for (int col = 0; col < c.params.width; ++col) {
      const bool reads = col % 2 == 0;
      const std::int64_t p = c.Pixel(line, col);
      test_support::SetPixel(c, p,
                             {dark ? 0.0 : 100.0 + static_cast<double>(p % 13), dark || !reads ? 0.0 : 5.0,
                              dark ? 0.0 : 50.0 + static_cast<double>(p % 7)});
      if (dark) expected.append(kLuErrorY).append(kLuErrorX);
      else if (reads) expected.append(kLuErrorY);
    }
  }
  const Outcome want = RunWith(c, reference::UnmixWeighted, 1);
  EXPECT_EQ(want.text, expected);
  for (const int workers : test_support::kWorkerLimits) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    ExpectSameOutcome(RunWith(c, UnmixWeighted, workers), want);
  }
}

}  // namespace
}  // namespace unmix
