#include "tolvaran/tolvaran.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "unmix/core/messages.h"

namespace tolvaran {
namespace {

// The side is passed to the generator and the program as arguments, but the channel count is not:
// 32 has to match what the generator writes, or the library would read the cube with the wrong
// stride.
constexpr int kSide = 96;
constexpr int kChannels = 32;

// Copies rather than casts, so the byte buffer needs no 16-bit alignment. Samples are taken in the
// machine's own byte order, and an odd last byte would be dropped.
std::vector<std::uint16_t> CubeValues(const std::vector<unsigned char>& bytes) {
  std::vector<std::uint16_t> values(bytes.size() / 2);
  std::memcpy(values.data(), bytes.data(), values.size() * 2);
  return values;
}

template <typename T>
std::vector<unsigned char> BytesOf(const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy doesn't accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The program and the library on one sample cube, with the same options:
// the same files, the same standard output, the same status.
TEST(Library, WholeRunsAreTheProgramsRunsByteForByte) {
  // args and options state the same settings in two forms, such as -u2 and method = 2, so a change
  // to one needs the same change in the other.
  struct Case {
    int k;  // the sample's components
    std::vector<std::string> args;
    Options options;
  };
  std::vector<Case> cases;
  for (int k = 2; k <= 4; ++k) {
    for (int method : {0, 1, 2, 3, 6}) {
      Options o;
      o.components = k;
      o.method = method;
      cases.push_back({k, {"-n" + std::to_string(k), "-u" + std::to_string(method)}, o});
    }
    Options estimate;
    // Zero, like -n0, leaves the count to be estimated, so the size check further down uses
    // run.components and not k.
    estimate.components = 0;
    estimate.method = 2;
    cases.push_back({k, {"-n0", "-u2"}, estimate});
    Options gaussian;
    gaussian.components = k;
    gaussian.method = 3;
    gaussian.gaussian = 1.0;
    cases.push_back({k, {"-n" + std::to_string(k), "-u3", "-g1"}, gaussian});
    Options spectral;
    spectral.components = k;
    spectral.method = 2;
    spectral.spectralFilter = 3;
    spectral.threshold = 0.05;
    spectral.maxGrey = 5000;
    cases.push_back({k, {"-n" + std::to_string(k), "-u2", "-f3", "-t0.05", "-m5000"}, spectral});
  }
  test_support::TempDir dir;
  // Indexed directly by k, so slots 0 and 1 stay empty.
  std::vector<std::uint16_t> cubes[5];
  for (int k = 2; k <= 4; ++k) {
    const std::string folder = dir.File("k" + std::to_string(k));
    std::filesystem::create_directory(folder);
    const auto made = test_support::RunProgram(
        MAKE_SAMPLE_CUBE_EXE,
        {"-x", std::to_string(kSide), "-y", std::to_string(kSide), "-n", std::to_string(k), folder});
    ASSERT_EQ(made.status, 0) << made.out;
    cubes[k] = CubeValues(test_support::ReadBytes(folder + "/cube.raw"));
  }
  for (const Case& c : cases) {
    std::string name = "K=" + std::to_string(c.k);
    for (const std::string& arg : c.args) name += " " + arg;
    SCOPED_TRACE(name);
    const std::string folder = dir.File("k" + std::to_string(c.k));
    std::vector<std::string> args = {"-x" + std::to_string(kSide), "-y" + std::to_string(kSide)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases with the same k share a folder and overwrite its output files, so the comparisons
    // below must finish before the next program run.
    args.insert(args.end(), {"-s", folder + "/spectra.raw", folder + "/cube.raw", folder + "/out.raw"});
    const auto program = test_support::RunProgram(TOLVARAN_EXE, args);

    const CubeView cube{cubes[c.k].data(), kSide, kSide, kChannels};
    const RunResult run = Unmix(cube, c.options);
    EXPECT_EQ(run.outcome, Outcome::kDone);
    // The program's failure status reads as 255, the low eight bits of -1, so a failed library run
    // is mapped to that before comparing.
    EXPECT_EQ(run.status == 0 ? 0 : 255, program.status);
    EXPECT_EQ(run.messages, program.out);
    EXPECT_EQ(BytesOf(run.spectra), test_support::ReadBytes(folder + "/spectra.raw"));
    EXPECT_EQ(BytesOf(run.abundances), test_support::ReadBytes(folder + "/out.raw"));
    EXPECT_EQ(run.spectra.size(), static_cast<std::size_t>(kChannels * run.components));

    // The spectra alone are the run's whenever its method succeeded.
    if (run.status == 0 && c.options.method != 0) {
      const RunResult found = FindSpectra(cube, c.options);
      EXPECT_EQ(found.spectra, run.spectra);
      EXPECT_EQ(found.components, run.components);
      EXPECT_TRUE(found.abundances.empty());
    }
  }
}

// An exact mixture of integer spectra and abundances: every non-negative
// method gets the abundances back, in the order the spectra were given.
TEST(Library, SolveRecoversAnExactMixtureInTheGivenOrder) {
  constexpr int kK = 3;
  constexpr int kW = 40;
  constexpr int kH = 30;
  // One row per channel, with kK values in each. The triangular peaks at channels 24, 15 and 6 are
  // 12 high and fall by 1 per channel, so they overlap: channel 15 holds 3, 12 and 3.
  std::vector<double> spectra(kChannels * kK);
  for (int c = 0; c < kChannels; ++c) {
    // Peaks in descending channel order, so an ordering by peak would show.
    spectra[c * kK + 0] = static_cast<double>(std::max(0, 12 - std::abs(c - 24)));
    spectra[c * kK + 1] = static_cast<double>(std::max(0, 12 - std::abs(c - 15)));
    spectra[c * kK + 2] = static_cast<double>(std::max(0, 12 - std::abs(c - 6)));
  }
  std::vector<double> truth(static_cast<std::size_t>(kW * kH * kK));
  std::vector<std::uint16_t> values(static_cast<std::size_t>(kW * kH * kChannels));
  for (int p = 0; p < kW * kH; ++p) {
    // Whole numbers from 0 to 40, with a different step for each spectrum. Pixel 1 gets 3, 11 and
    // 19, so its value at channel 15 is 3 x 3 + 12 x 11 + 3 x 19 = 198.
    for (int k = 0; k < kK; ++k) truth[p * kK + k] = static_cast<double>((p * (k + 3) + 7 * k) % 41);
    for (int c = 0; c < kChannels; ++c) {
      double v = 0;
      for (int k = 0; k < kK; ++k) v += spectra[c * kK + k] * truth[p * kK + k];
      // The cast loses nothing: the sums are whole numbers and at most 18 x 40 = 720.
      values[static_cast<std::size_t>(p) * kChannels + c] = static_cast<std::uint16_t>(v);
    }
  }
  const CubeView cube{values.data(), kH, kW, kChannels};
  for (int method : {1, 2, 3}) {
    SCOPED_TRACE(method);
    Options options;
    options.method = method;
    options.maxGrey = 65535;
    const SolveResult solved = Solve(cube, spectra, kK, options);
    ASSERT_EQ(solved.outcome, Outcome::kDone) << solved.messages;
    ASSERT_EQ(solved.abundances.size(), truth.size());
    // Least squares solves in single precision.
    const double tolerance = method == 1 ? 1e-3 : 1e-6;
    for (std::size_t i = 0; i < truth.size(); ++i) ASSERT_NEAR(solved.abundances[i], truth[i], tolerance) << i;
  }
}

// Six and eight spectra, beyond the program's methods: least squares and the
// non-negative method recover an exact mixture (zeros included, where the
// non-negative fit must hold a component at its bound), and the methods
// built for four are refused with a line.
TEST(Library, SolveTakesUpToEightSpectraByLeastSquaresOrNonNegative) {
  constexpr int kW = 20;
  constexpr int kH = 15;
  for (int k : {6, 8}) {
    SCOPED_TRACE(k);
    std::vector<double> spectra(static_cast<std::size_t>(kChannels * k));
    for (int c = 0; c < kChannels; ++c)
      for (int j = 0; j < k; ++j)
        spectra[static_cast<std::size_t>(c * k + j)] = std::max(0, 6 - std::abs(c - (2 + 4 * j)));
    std::vector<double> truth(static_cast<std::size_t>(kW * kH * k));
    std::vector<std::uint16_t> values(static_cast<std::size_t>(kW * kH * kChannels));
    for (int p = 0; p < kW * kH; ++p) {
      for (int j = 0; j < k; ++j)
        truth[static_cast<std::size_t>(p * k + j)] = (p * (j + 3) + 7 * j) % 5 == 0 ? 0 : (p * (j + 3) + 7 * j) % 41;
      for (int c = 0; c < kChannels; ++c) {
        double v = 0;
        for (int j = 0; j < k; ++j)
          v += spectra[static_cast<std::size_t>(c * k + j)] * truth[static_cast<std::size_t>(p * k + j)];
        values[static_cast<std::size_t>(p) * kChannels + c] = static_cast<std::uint16_t>(v);
      }
    }
    const CubeView cube{values.data(), kH, kW, kChannels};
    for (int method : {1, 2}) {
      SCOPED_TRACE(method);
      Options options;
      options.method = method;
      const SolveResult solved = Solve(cube, spectra, k, options);
      ASSERT_EQ(solved.outcome, Outcome::kDone) << solved.messages;
      ASSERT_EQ(solved.abundances.size(), truth.size());
      for (std::size_t i = 0; i < truth.size(); ++i) ASSERT_NEAR(solved.abundances[i], truth[i], 1e-6) << i;
    }
    for (int method : {0, 3}) {
      Options options;
      options.method = method;
      const SolveResult refused = Solve(cube, spectra, k, options);
      EXPECT_EQ(refused.outcome, Outcome::kRefused);
      EXPECT_NE(refused.messages.find("2 to 4 spectra"), std::string::npos) << refused.messages;
    }
  }
}

TEST(Library, RefusalsAndOddSpectraEndWithALineNotACrash) {
  std::vector<std::uint16_t> values(static_cast<std::size_t>(8 * 8 * kChannels), 100);
  const CubeView cube{values.data(), 8, 8, kChannels};
  std::vector<double> two(kChannels * 2, 1.0);

  struct Refusal {
    const char* name;
    CubeView cube;
    int maxGrey;
    int k;
    std::size_t spectraCount;
    std::string message;
  };
  const Refusal refusals[] = {
      {"no_lines", {values.data(), 0, 8, kChannels}, 4096, 2, two.size(), unmix::ImageSizeMessage(8, 0, kChannels)},
      {"no_grey_scale", cube, 0, 2, two.size(), unmix::MaxGreyMessage(0)},
      {"one_spectrum", cube, 4096, 1, kChannels, "the number of spectra must be 2 to 8, not 1\n"},
      {"spectra_count", cube, 4096, 2, 5, "the spectra hold 5 values, not 32 channels x 2\n"},
      {"too_many_lines",
       {values.data(), std::int64_t{1} << 40, 8, kChannels},
       4096,
       2,
       two.size(),
       "the image size is more than 2147483647 lines or columns\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Options options;
    options.maxGrey = r.maxGrey;
    options.method = 2;
    const SolveResult solved = Solve(r.cube, std::vector<double>(r.spectraCount, 1.0), r.k, options);
    EXPECT_EQ(solved.outcome, Outcome::kRefused);
    EXPECT_EQ(solved.status, -1);
    EXPECT_EQ(solved.messages, r.message);
    EXPECT_TRUE(solved.abundances.empty());
  }
  // The whole run refuses the same sizes with the program's words.
  Options options;
  options.maxGrey = 0;
  const RunResult run = Unmix(cube, options);
  EXPECT_EQ(run.outcome, Outcome::kRefused);
  EXPECT_EQ(run.messages, unmix::MaxGreyMessage(0));

  // A solve needs no bands: three spectra on four channels are no refusal.
  std::vector<std::uint16_t> narrow(8 * 8 * 4, 100);
  Options few;
  few.method = 2;
  const SolveResult narrowSolve = Solve({narrow.data(), 8, 8, 4}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, 3, few);
  EXPECT_EQ(narrowSolve.outcome, Outcome::kDone) << narrowSolve.messages;
  // Normal equations: (2 + 1 + 1) a = 100 + 100 for each of the three.
  EXPECT_NEAR(narrowSolve.abundances[0], 50.0, 1e-9);
}

// Every spectra table no method can solve for is refused with its reason,
// the same words tolvaran.solve and tolvaran.dask.solve raise.
TEST(Library, SpectraNoMethodCanSolveForAreRefusedWithTheReason) {
  constexpr int kC = 6;
  std::vector<std::uint16_t> values(static_cast<std::size_t>(5 * 4 * kC), 100);
  const CubeView cube{values.data(), 5, 4, kC};
  // Two peaked spectra, row by row; each case spoils them one way.
  std::vector<double> good(kC * 2);
  for (int c = 0; c < kC; ++c) {
    good[static_cast<std::size_t>(c * 2)] = 1.0 / (1 + c);
    good[static_cast<std::size_t>(c * 2 + 1)] = 1.0 / (kC - c);
  }
  const auto with = [&](int at, double value) {
    std::vector<double> spoilt = good;
    spoilt[static_cast<std::size_t>(at)] = value;
    return spoilt;
  };
  std::vector<double> zero = good;
  std::vector<double> negative = good;
  std::vector<double> doubled = good;
  for (int c = 0; c < kC; ++c) {
    zero[static_cast<std::size_t>(c * 2 + 1)] = 0.0;
    negative[static_cast<std::size_t>(c * 2)] = -good[static_cast<std::size_t>(c * 2)];
    doubled[static_cast<std::size_t>(c * 2 + 1)] = 2.0 * good[static_cast<std::size_t>(c * 2)];
  }
  struct Case {
    const char* name;
    CubeView cube;
    std::vector<double> spectra;
    int k;
    std::string message;
  };
  std::vector<std::uint16_t> narrow(5 * 4 * 3, 100);
  const Case cases[] = {
      {"one spectrum", cube, std::vector<double>(good.begin(), good.begin() + kC), 1,
       "the number of spectra must be 2 to 8, not 1\n"},
      {"nine spectra", cube, std::vector<double>(kC * 9, 1.0), 9, "the number of spectra must be 2 to 8, not 9\n"},
      {"rows for other channels", cube, std::vector<double>(good.begin(), good.end() - 2), 2,
       "the spectra have 5 channels, the cube 6\n"},
      {"more spectra than channels",
       {narrow.data(), 5, 4, 3},
       {1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1},
       4,
       "4 spectra cannot be told apart in 3 channels: give at most 3\n"},
      {"not a number", cube, with(3, std::numeric_limits<double>::quiet_NaN()), 2,
       "spectrum 2 holds a value that is not finite\n"},
      {"infinite", cube, with(0, std::numeric_limits<double>::infinity()), 2,
       "spectrum 1 holds a value that is not finite\n"},
      {"all zeros", cube, zero, 2, "spectrum 2 is all zeros\n"},
      {"nothing above 0", cube, negative, 2, "spectrum 1 has no value above 0: it has no peak to be scaled to\n"},
      {"one a multiple of the other", cube, doubled, 2,
       "the spectra are linearly dependent: no method can tell their components apart\n"},
  };
  for (const Case& c : cases) {
    for (int method : {0, 1, 2, 3, 6}) {
      SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
      Options options;
      options.method = method;
      const SolveResult solved = Solve(c.cube, c.spectra, c.k, options);
      EXPECT_EQ(solved.outcome, Outcome::kRefused);
      EXPECT_EQ(solved.status, -1);
      EXPECT_EQ(solved.messages, c.message);
      EXPECT_TRUE(solved.abundances.empty());
    }
  }
  Options options;
  options.method = 2;
  EXPECT_EQ(Solve(cube, good, 2, options).outcome, Outcome::kDone);
}

// The methods' tolerances are made for spectra with a peak of 1: a solve
// scales each spectrum there and its abundances back, so spectra of any scale
// give the abundances of the spectra as given (the weighted method gave zeros
// for bright pure pixels at a peak of 0.1, the non-negative one zeros
// everywhere at 1e-5).
TEST(Library, SolveDoesNotDependOnTheSpectrasScale) {
  constexpr int kK = 3;
  constexpr int kW = 24;
  constexpr int kH = 20;
  std::vector<double> unit(kChannels * kK);
  for (int c = 0; c < kChannels; ++c)
    for (int k = 0; k < kK; ++k) {
      const double d = (c - (5.0 + 10.0 * k)) / 3.0;
      unit[static_cast<std::size_t>(c * kK + k)] = std::exp(-0.5 * d * d);
    }
  for (int k = 0; k < kK; ++k) unit[static_cast<std::size_t>((5 + 10 * k) * kK + k)] = 1.0;  // peaks of exactly 1
  std::vector<std::uint16_t> values(static_cast<std::size_t>(kW * kH * kChannels));
  for (int p = 0; p < kW * kH; ++p)
    for (int c = 0; c < kChannels; ++c) {
      double v = 0.0;
      // Bright pure pixels in the first lines, mixtures below.
      for (int k = 0; k < kK; ++k)
        v += unit[static_cast<std::size_t>(c * kK + k)] *
             (p < 3 * kW ? (p % kK == k ? 3000.0 : 0.0) : 40.0 * ((p * (k + 2)) % 23));
      values[static_cast<std::size_t>(p) * kChannels + c] = static_cast<std::uint16_t>(std::lround(v));
    }
  const CubeView cube{values.data(), kH, kW, kChannels};
  for (int method : {0, 1, 2, 3}) {
    Options options;
    options.method = method;
    const SolveResult atOne = Solve(cube, unit, kK, options);
    ASSERT_EQ(atOne.status, 0) << atOne.messages;
    double largest = 0.0;
    for (double a : atOne.abundances) largest = std::max(largest, a);
    ASSERT_GT(largest, 1000.0);
    for (double scale : {1e-5, 0.1, 7.0, 1e4}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", peak " + std::to_string(scale));
      std::vector<double> scaled = unit;
      for (double& v : scaled) v *= scale;
      const SolveResult solved = Solve(cube, scaled, kK, options);
      ASSERT_EQ(solved.status, 0) << solved.messages;
      ASSERT_EQ(solved.abundances.size(), atOne.abundances.size());
      for (std::size_t i = 0; i < solved.abundances.size(); ++i)
        ASSERT_NEAR(solved.abundances[i] * scale, atOne.abundances[i], 1e-9 * largest) << i;
    }
  }
}

}  // namespace
}  // namespace tolvaran
