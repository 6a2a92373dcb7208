// The abundance methods against their reference: every double and every
// message must come out the same, bit for bit.
#include "unmix/reference/abundance_methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "support/quiet_sink.h"
#include "support/solver_case.h"
#include "support/temp_dir.h"
#include "unmix/core/messages.h"
#include "unmix/io/cube_files.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/weighted.h"

namespace unmix {
namespace {

using test_support::BellSpectrum;
using test_support::MakeCase;
using test_support::SetSpectrum;
using test_support::SolverCase;

using Method = int (*)(const UnmixParams&, const PlaneSet&, PlaneSet&, PlaneSet&, MessageSink&);

using test_support::ExpectSameOutcome;
using test_support::Outcome;  // bits: abundances then spectra, as stored

Outcome Run(const SolverCase& input, Method method) {
  SolverCase c = test_support::CopyCase(input);
  platform::StringConsole console;
  MessageSink sink(console);
  Outcome o;
  o.result = method(c.params, c.channels, c.spectra, c.abundances, sink);
  o.text = console.Text();
  test_support::AppendBits(c.abundances, c.params.components, c.Pixels(), o.bits);
  test_support::AppendBits(c.spectra, c.params.channels, c.params.components, o.bits);
  return o;
}

// The weighted method through weight planes supplied by the caller.
int WeightedFromPlanes(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                       MessageSink& messages) {
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  PlaneSet weights = AllocPlaneSet(params.channels, pixels);
  std::vector<double> thresholds(static_cast<std::size_t>(params.channels), params.weightThreshold);
  ComputeChannelWeights(DimsOf(params), params.channels, thresholds.data(), channels, weights);
  return SolveWeightedNonNegative(params, channels, spectra, weights, abundances, messages);
}

int ReferenceWeightedFromPlanes(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra,
                                PlaneSet& abundances, MessageSink& messages) {
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  PlaneSet weights = AllocPlaneSet(params.channels, pixels);
  std::vector<double> thresholds(static_cast<std::size_t>(params.channels), params.weightThreshold);
  reference::ComputeChannelWeights(DimsOf(params), params.channels, thresholds.data(), channels, weights);
  return reference::SolveWeightedNonNegative(params, channels, spectra, weights, abundances, messages);
}

struct MethodPair {
  const char* name;
  Method product;
  Method reference;
};
// The real-time method with blocks of its usual side 2 and of others.
template <int kBlock>
int RealTimeWithBlock(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                      MessageSink& messages) {
  UnmixParams blocks = params;
  blocks.blockSize = kBlock;
  return UnmixRealTime(blocks, channels, spectra, abundances, messages);
}
template <int kBlock>
int ReferenceRealTimeWithBlock(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra,
                               PlaneSet& abundances, MessageSink& messages) {
  UnmixParams blocks = params;
  blocks.blockSize = kBlock;
  return reference::UnmixRealTime(blocks, channels, spectra, abundances, messages);
}

const MethodPair kMethods[] = {
    {"real_time", RealTimeWithBlock<2>, ReferenceRealTimeWithBlock<2>},
    {"real_time_block_1", RealTimeWithBlock<1>, ReferenceRealTimeWithBlock<1>},
    {"real_time_block_3", RealTimeWithBlock<3>, ReferenceRealTimeWithBlock<3>},
    {"non_negative", UnmixNonNegative, reference::UnmixNonNegative},
    {"weighted", UnmixWeighted, reference::UnmixWeighted},
    {"weighted_from_planes", WeightedFromPlanes, ReferenceWeightedFromPlanes},
};

// The reference runs on one thread; the product with every worker limit.
void ExpectSame(const SolverCase& c) {
  for (const MethodPair& m : kMethods) {
    SCOPED_TRACE(m.name);
    const Outcome want = Run(c, m.reference);
    for (const int workers : test_support::kWorkerLimits) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      test_support::ScopedWorkerLimit limit(workers);
      ExpectSameOutcome(Run(c, m.product), want);
    }
  }
}

// Spectra that are not all the search's kind: negative and zero values,
// duplicates (singular sets), and values that poison the zero terms.
enum class SpectraKind { kBells, kRandom, kDuplicate, kZeroColumn, kInfinite, kNotANumber };

void FillSpectra(SolverCase& c, SpectraKind kind, std::mt19937& rng) {
  const int n = c.params.channels;
  const int k = c.params.components;
  std::uniform_real_distribution<double> any(-0.3, 1.0);
  for (int comp = 0; comp < k; ++comp) {
    SetSpectrum(c, comp, BellSpectrum(n, (comp * (n - 1)) / std::max(1, k - 1), 1.0 + n / 8.0));
    if (kind == SpectraKind::kRandom) {
      for (int ch = 0; ch < n; ++ch) c.spectra[ch][comp] = any(rng);
    }
  }
  if (kind == SpectraKind::kDuplicate) {
    for (int ch = 0; ch < n; ++ch) c.spectra[ch][k - 1] = c.spectra[ch][0];
  }
  if (kind == SpectraKind::kZeroColumn) {
    for (int ch = 0; ch < n; ++ch) c.spectra[ch][1] = ch % 2 == 0 ? 0.0 : -0.0;
  }
  if (kind == SpectraKind::kInfinite) c.spectra[n / 2][0] = std::numeric_limits<double>::infinity();
  if (kind == SpectraKind::kNotANumber) c.spectra[n - 1][k - 1] = std::numeric_limits<double>::quiet_NaN();
}

// Grey levels with dark stretches, values below one, negative zeros,
// huge values and the odd non-number, so every branch of the passes runs.
void FillChannels(SolverCase& c, bool specials, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, specials ? 99 : 999);
  std::uniform_real_distribution<double> grey(0.0, 4095.0);
  std::uniform_real_distribution<double> small(-1.5, 1.5);
  for (int ch = 0; ch < c.params.channels; ++ch) {
    for (std::int64_t p = 0; p < c.Pixels(); ++p) {
      const int r = pick(rng);
      double v = std::round(grey(rng));
      if (r < 20) v = 0.0;
      else if (r < 25) v = small(rng);
      else if (r < 27) v = -0.0;
      else if (r < 28) v = 1e300;
      else if (r == 28) v = std::numeric_limits<double>::quiet_NaN();
      else if (r == 29) v = -std::numeric_limits<double>::infinity();
      c.channels[ch][p] = v;
    }
  }
  // A run of dark pixels, whose singular systems print both messages.
  for (std::int64_t p = 0; p < std::min<std::int64_t>(c.Pixels(), 7); ++p) {
    for (int ch = 0; ch < c.params.channels; ++ch) c.channels[ch][p] = 0.0;
  }
}

TEST(SolverIdentity, RandomCubesMatchTheStraightforwardCode) {
  struct Size {
    int width, height, channels;
  };
  // The last splits into three chunks of pixels, and its lines end with two
  // pixels outside any group of four.
  const Size kSizes[] = {{1, 1, 4}, {2, 3, 7}, {5, 4, 13}, {67, 3, 9}, {70, 9, 16}, {130, 97, 5}};
  const struct {
    const char* name;
    SpectraKind kind;
  } kKinds[] = {{"bells", SpectraKind::kBells},         {"random", SpectraKind::kRandom},
                {"duplicate", SpectraKind::kDuplicate}, {"zero_column", SpectraKind::kZeroColumn},
                {"infinite", SpectraKind::kInfinite},   {"not_a_number", SpectraKind::kNotANumber}};
  unsigned seed = 1;
  for (const Size& size : kSizes) {
    for (int k = 2; k <= 4; ++k) {
      for (const auto& kind : kKinds) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + "x" +
                     std::to_string(size.channels) + " K=" + std::to_string(k) + " " + kind.name);
        std::mt19937 rng(seed++);
        SolverCase c = MakeCase(size.width, size.height, size.channels, k);
        c.params.weightThreshold = static_cast<int>(seed % 3);
        FillSpectra(c, kind.kind, rng);
        for (const bool specials : {false, true}) {
          SCOPED_TRACE(specials ? "with specials" : "plain");
          FillChannels(c, specials, rng);
          ExpectSame(c);
        }
      }
    }
  }
}

// The benchmark's kind of cube: the sample generator's 256 x 256 x 32 cube
// with its true spectra, for two, three and four components.
TEST(SolverIdentity, SampleCubesMatchTheStraightforwardCode) {
  for (int k = 2; k <= 4; ++k) {
    SCOPED_TRACE("K=" + std::to_string(k));
    test_support::TempDir dir;
    const auto made = test_support::RunProgram(
        MAKE_SAMPLE_CUBE_EXE, {"-x", "256", "-y", "256", "-n", std::to_string(k), dir.Path().string()});
    ASSERT_EQ(made.status, 0) << made.out;
    SolverCase c = MakeCase(256, 256, 32, k);
    ASSERT_EQ(ReadCube(platform::RealFiles(), platform::WidenUtf8(dir.File("cube.raw")), c.channels, c.params,
                       test_support::Quiet().Sink()),
              0);
    const auto truth = test_support::ReadBytes(dir.File("truth_spectra.raw"));
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(32 * k * 8));
    for (int ch = 0; ch < 32; ++ch)
      std::memcpy(c.spectra[ch], truth.data() + ch * k * 8, static_cast<std::size_t>(k) * 8);
    ExpectSame(c);
  }
}

}  // namespace
}  // namespace unmix
