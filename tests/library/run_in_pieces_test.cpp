// The run in pieces through include/tolvaran/chunked.h alone: the reach of
// every filter and method, a whole run put together from uneven pieces in
// any order, and method numbers that mean the same in every entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tolvaran/chunked.h"
#include "tolvaran/tolvaran.h"

namespace tolvaran {
namespace {

using chunked::Rect;

constexpr int kChannels = 32;
// Odd sizes: the real-time method's last block and the sample grid's last
// line and column fall differently on each axis.
constexpr std::int64_t kHeight = 61;
constexpr std::int64_t kWidth = 54;

struct Cube {
  std::vector<std::uint16_t> values;
  CubeView View() const { return {values.data(), kHeight, kWidth, kChannels}; }

  // The raw values of `window`, as a piece's reader would hand them over.
  std::vector<std::uint16_t> Window(const Rect& window) const {
    std::vector<std::uint16_t> raw;
    for (std::int64_t line = window.top; line < window.top + window.height; ++line) {
      const std::uint16_t* from = values.data() + (line * kWidth + window.left) * kChannels;
      raw.insert(raw.end(), from, from + window.width * kChannels);
    }
    return raw;
  }
};

Cube SampleCube(int k) {
  test_support::TempDir dir;
  const auto made = test_support::RunProgram(
      MAKE_SAMPLE_CUBE_EXE,
      {"-x", std::to_string(kWidth), "-y", std::to_string(kHeight), "-n", std::to_string(k), dir.File("")});
  EXPECT_EQ(made.status, 0) << made.out;
  const std::vector<unsigned char> bytes = test_support::ReadBytes(dir.File("cube.raw"));
  Cube cube;
  cube.values.resize(bytes.size() / 2);
  if (!cube.values.empty()) std::memcpy(cube.values.data(), bytes.data(), cube.values.size() * 2);
  return cube;
}

const Rect kWhole{0, 0, kHeight, kWidth};

// Pieces at the corners, on the edges, one pixel, one line, one column, and
// inside, starting on odd and even lines and columns.
const Rect kPieces[] = {{0, 0, 5, 7},   {0, 47, 9, 7},  {55, 0, 6, 11},  {58, 50, 3, 4}, {30, 20, 1, 1},
                        {17, 0, 1, 54}, {0, 33, 61, 1}, {21, 13, 14, 9}, {60, 53, 1, 1}, {1, 1, 59, 52}};

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// `out`'s part of a whole image's values (lines x columns x depth).
template <typename T>
std::vector<T> Inside(const std::vector<T>& whole, const Rect& out, int depth) {
  std::vector<T> part;
  for (std::int64_t line = out.top; line < out.top + out.height; ++line) {
    const T* from = whole.data() + (line * kWidth + out.left) * depth;
    part.insert(part.end(), from, from + out.width * depth);
  }
  return part;
}

Options FilterOptions(double gaussian, int spectralFilter) {
  Options o;
  o.gaussian = gaussian;
  o.spectralFilter = spectralFilter;
  return o;
}

// A piece filtered from exactly its reach holds the whole image's filtered
// values, for filter sizes on both sides of each step of the reach: three
// sigmas crossing a whole pixel, and the spectral filter's half side.
TEST(RunInPieces, FilteredFromItsReachIsTheWholeImageInside) {
  const Cube cube = SampleCube(3);
  for (double gaussian : {0.0, 0.3333, 0.33334, 0.6666, 0.66667, 0.9999, 1.0, 1.7}) {
    for (int spectralFilter : {1, 3, 4, 5}) {
      SCOPED_TRACE("gaussian " + std::to_string(gaussian) + " spectral " + std::to_string(spectralFilter));
      const Options o = FilterOptions(gaussian, spectralFilter);
      const chunked::Piece whole = chunked::Filtered(cube.View(), kWhole, kHeight, kWidth, o, kWhole);
      ASSERT_EQ(whole.outcome, Outcome::kDone) << whole.messages;
      for (const Rect& out : kPieces) {
        SCOPED_TRACE(std::to_string(out.top) + "," + std::to_string(out.left));
        const Rect reach = chunked::FilterReach(o, kHeight, kWidth, out);
        const std::vector<std::uint16_t> raw = cube.Window(reach);
        const chunked::Piece piece =
            chunked::Filtered({raw.data(), reach.height, reach.width, kChannels}, reach, kHeight, kWidth, o, out);
        ASSERT_EQ(piece.outcome, Outcome::kDone) << piece.messages;
        EXPECT_TRUE(SameBits(piece.values, Inside(whole.values, out, kChannels)));
      }
    }
  }
}

std::vector<double> SomeSpectra(int k, int spacing = 9) {
  std::vector<double> spectra(static_cast<std::size_t>(kChannels * k));
  for (int c = 0; c < kChannels; ++c)
    for (int j = 0; j < k; ++j)
      spectra[static_cast<std::size_t>(c * k + j)] = 0.05 + std::max(0, 10 - std::abs(c - 4 - spacing * j)) / 10.0;
  return spectra;
}

// A piece solved from exactly its reach holds the whole solve's abundances,
// for every method with and without filters, and for the six spectra only
// least squares and NNLS solve (the others refused alike); a window one pixel
// short on a side the reach grows is refused rather than solved wrongly.
TEST(RunInPieces, SolvedFromItsReachIsTheWholeSolveInside) {
  const Cube cube = SampleCube(3);
  for (const int k : {3, 6}) {
    const std::vector<double> spectra = SomeSpectra(k, k == 3 ? 9 : 5);
    for (int method : {0, 1, 2, 3, 6}) {
      for (const Options& filters : {FilterOptions(0.0, 1), FilterOptions(1.0, 4)}) {
        Options o = filters;
        o.method = method;
        SCOPED_TRACE("k " + std::to_string(k) + " method " + std::to_string(method) + " gaussian " +
                     std::to_string(o.gaussian));
        const SolveResult whole = Solve(cube.View(), spectra, k, o);
        const std::string refusal = chunked::SolveRefusal(kHeight, kWidth, kChannels, o, spectra, k);
        if (k > 4 && (method == 0 || method == 3)) {
          ASSERT_EQ(whole.outcome, Outcome::kRefused);
          EXPECT_EQ(refusal, whole.messages);
          const chunked::Piece piece =
              chunked::Solve(cube.View(), kWhole, kHeight, kWidth, o, spectra, k, kWhole, false);
          EXPECT_EQ(piece.outcome, Outcome::kRefused);
          EXPECT_EQ(piece.messages, whole.messages);
          continue;
        }
        ASSERT_EQ(whole.outcome, Outcome::kDone) << whole.messages;
        EXPECT_EQ(refusal, "");
        for (const Rect& out : kPieces) {
          SCOPED_TRACE(std::to_string(out.top) + "," + std::to_string(out.left));
          const Rect reach = chunked::SolveReach(o, kHeight, kWidth, out);
          const std::vector<std::uint16_t> raw = cube.Window(reach);
          const chunked::Piece piece = chunked::Solve({raw.data(), reach.height, reach.width, kChannels}, reach,
                                                      kHeight, kWidth, o, spectra, k, out, false);
          ASSERT_EQ(piece.outcome, Outcome::kDone) << piece.messages;
          EXPECT_TRUE(SameBits(piece.values, Inside(whole.abundances, out, k)));
          // The same window as planes, as a store of axes c, y, x holds it.
          std::vector<std::uint16_t> planes(raw.size());
          const std::int64_t pixels = reach.height * reach.width;
          for (std::int64_t p = 0; p < pixels; ++p)
            for (int c = 0; c < kChannels; ++c)
              planes[static_cast<std::size_t>(c * pixels + p)] = raw[static_cast<std::size_t>(p * kChannels + c)];
          const chunked::Piece fromPlanes = chunked::SolvePlanes({planes.data(), reach.height, reach.width, kChannels},
                                                                 reach, kHeight, kWidth, o, spectra, k, out, false);
          ASSERT_EQ(fromPlanes.outcome, Outcome::kDone) << fromPlanes.messages;
          EXPECT_TRUE(SameBits(fromPlanes.values, piece.values));
          if (reach.top > 0) {
            const Rect short_{reach.top + 1, reach.left, reach.height - 1, reach.width};
            const std::vector<std::uint16_t> less = cube.Window(short_);
            const chunked::Piece refused = chunked::Solve({less.data(), short_.height, short_.width, kChannels}, short_,
                                                          kHeight, kWidth, o, spectra, k, out, false);
            EXPECT_NE(refused.outcome, Outcome::kDone);
          }
        }
      }
    }
  }
}

// Cuts of [0, size) into uneven parts: a one-wide part, parts off the grid
// step, and the rest.
std::vector<std::int64_t> Cuts(std::int64_t size) { return {0, 1, 8, 9, 26, size - 5, size}; }

// The whole run put together as a caller of chunked.h alone does it: the
// grid from the pieces in a shuffled order, the search, the regions'
// spectra, the method's result on the last pixel deciding the order, every
// piece solved from its reach, then the order by peak applied.
RunResult RunInPieces(const Cube& cube, const Options& o, unsigned seed) {
  RunResult run;
  std::vector<Rect> tiles;
  const auto lines = Cuts(kHeight);
  const auto columns = Cuts(kWidth);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    for (std::size_t j = 0; j + 1 < columns.size(); ++j)
      tiles.push_back({lines[i], columns[j], lines[i + 1] - lines[i], columns[j + 1] - columns[j]});
  std::shuffle(tiles.begin(), tiles.end(), std::mt19937(seed));

  const std::int64_t step = SearchStep(kHeight, kWidth, o.searchPixels);
  chunked::GridBuilder grid(kHeight, kWidth, kChannels, o);
  for (const Rect& tile : tiles) {
    const std::int64_t firstLine = (tile.top + step - 1) / step;
    const std::int64_t firstColumn = (tile.left + step - 1) / step;
    const std::int64_t gridLines = (tile.top + tile.height + step - 1) / step - firstLine;
    const std::int64_t gridColumns = (tile.left + tile.width + step - 1) / step - firstColumn;
    if (gridLines <= 0 || gridColumns <= 0) continue;
    const Rect reach = chunked::FilterReach(o, kHeight, kWidth, tile);
    const std::vector<std::uint16_t> raw = cube.Window(reach);
    const chunked::Piece filtered =
        chunked::Filtered({raw.data(), reach.height, reach.width, kChannels}, reach, kHeight, kWidth, o, tile);
    EXPECT_EQ(filtered.outcome, Outcome::kDone) << filtered.messages;
    std::vector<double> samples;
    for (std::int64_t gy = firstLine; gy < firstLine + gridLines; ++gy)
      for (std::int64_t gx = firstColumn; gx < firstColumn + gridColumns; ++gx) {
        const double* from =
            filtered.values.data() + ((gy * step - tile.top) * tile.width + gx * step - tile.left) * kChannels;
        samples.insert(samples.end(), from, from + kChannels);
      }
    std::string refusal;
    EXPECT_EQ(grid.Add(firstLine, firstColumn, gridLines, gridColumns, samples.data(), refusal), Outcome::kDone)
        << refusal;
  }
  const chunked::GridSearch found = grid.Search();
  run.outcome = found.outcome;
  run.components = found.components;
  run.messages = found.messages;
  const int k = found.components;
  run.spectra.assign(static_cast<std::size_t>(kChannels * k), 0.0);
  run.abundances.assign(static_cast<std::size_t>(kHeight * kWidth * k), 0);
  if (found.outcome != Outcome::kDone || found.status != 0) return run;

  std::vector<std::vector<double>> patchValues;
  for (int j = 0; j < k; ++j) {
    const Rect& region = found.regions[static_cast<std::size_t>(j)];
    const Rect reach = chunked::FilterReach(o, kHeight, kWidth, region);
    const std::vector<std::uint16_t> raw = cube.Window(reach);
    patchValues.push_back(
        chunked::Filtered({raw.data(), reach.height, reach.width, kChannels}, reach, kHeight, kWidth, o, region)
            .values);
  }
  std::vector<const double*> patches;
  for (const auto& values : patchValues) patches.push_back(values.data());
  const chunked::RegionTable unordered = chunked::RegionSpectra(patches, found.regions, k, kChannels, false);
  run.messages += unordered.messages;
  const bool solves = o.method >= 0 && o.method <= 3;
  bool ordered = !solves;
  if (solves) {
    const Rect last{kHeight - 1, kWidth - 1, 1, 1};
    const Rect reach = chunked::SolveReach(o, kHeight, kWidth, last);
    const std::vector<std::uint16_t> raw = cube.Window(reach);
    ordered = chunked::Solve({raw.data(), reach.height, reach.width, kChannels}, reach, kHeight, kWidth, o,
                             unordered.searchOrder, k, last, true)
                  .status == 0;
  }
  const chunked::RegionTable table = chunked::RegionSpectra(patches, found.regions, k, kChannels, ordered);
  run.spectra = table.spectra;
  if (!solves) return run;
  for (const Rect& tile : tiles) {
    const Rect reach = chunked::SolveReach(o, kHeight, kWidth, tile);
    const std::vector<std::uint16_t> raw = cube.Window(reach);
    const chunked::Piece piece = chunked::Solve({raw.data(), reach.height, reach.width, kChannels}, reach, kHeight,
                                                kWidth, o, unordered.searchOrder, k, tile, true);
    EXPECT_EQ(piece.outcome, Outcome::kDone) << piece.messages;
    for (std::int64_t line = 0; line < tile.height; ++line)
      for (std::int64_t x = 0; x < tile.width; ++x)
        for (int i = 0; i < k; ++i) {
          const int from = ordered ? table.source[static_cast<std::size_t>(i)] : i;
          run.abundances[static_cast<std::size_t>(((tile.top + line) * kWidth + tile.left + x) * k + i)] =
              piece.output[static_cast<std::size_t>((line * tile.width + x) * k + from)];
        }
  }
  return run;
}

TEST(RunInPieces, UnevenShuffledPiecesGiveTheWholeRunsBytes) {
  struct Case {
    const char* name;
    int sample;  // the sample cube's components
    int components;
    int method;
    double gaussian;
    int spectralFilter;
    std::int64_t searchPixels = 0;
  };
  const Case cases[] = {
      {"two_real_time", 2, 2, 0, 0.0, 1},
      {"three_least_squares", 3, 3, 1, 0.0, 1},
      {"four_non_negative", 4, 4, 2, 0.0, 1},
      {"three_weighted", 3, 3, 3, 0.0, 1},
      {"three_no_method", 3, 3, 6, 0.0, 1},
      {"estimate", 3, 0, 2, 0.0, 1},
      {"gaussian", 3, 3, 3, 1.0, 1},
      {"spectral", 4, 4, 2, 0.0, 3},
      // A bounded search: grids of step 3 and 6, which the uneven cuts cross off the step.
      {"bounded_two_real_time", 2, 2, 0, 0.0, 1, 400},
      {"bounded_four_gaussian", 4, 4, 3, 1.0, 1, 100},
      {"bounded_three_spectral", 3, 3, 2, 0.0, 4, 400},
      {"bounded_estimate", 4, 0, 1, 0.0, 1, 400},
  };
  Cube cubes[5];
  for (int k = 2; k <= 4; ++k) cubes[k] = SampleCube(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.components = c.components;
    o.method = c.method;
    o.gaussian = c.gaussian;
    o.spectralFilter = c.spectralFilter;
    o.searchPixels = c.searchPixels;
    const RunResult whole = Unmix(cubes[c.sample].View(), o);
    ASSERT_EQ(whole.outcome, Outcome::kDone) << whole.messages;
    // Regions found and, with a method, abundances solved: not zeros to zeros.
    ASSERT_TRUE(std::any_of(whole.spectra.begin(), whole.spectra.end(), [](double v) { return v > 0.0; }));
    ASSERT_EQ(std::any_of(whole.abundances.begin(), whole.abundances.end(), [](std::uint16_t v) { return v != 0; }),
              c.method != 6);
    for (unsigned seed : {1u, 2u}) {
      const RunResult pieces = RunInPieces(cubes[c.sample], o, seed);
      EXPECT_EQ(pieces.components, whole.components);
      EXPECT_TRUE(SameBits(pieces.spectra, whole.spectra));
      EXPECT_EQ(pieces.abundances, whole.abundances);
    }
  }
}

// The bounded search's step: Tolvaran's 2 while its grid fits the bound, else
// the smallest step whose grid does, down to a single pixel.
TEST(RunInPieces, SearchStepIsTheSmallestWhoseGridFitsTheBound) {
  struct Case {
    std::int64_t height, width, searchPixels;
    int step;
  };
  // 61 x 54 pixels: grids of 31 x 27 = 837 (step 2), 21 x 18 = 378 (3), 16 x 14 = 224 (4), 11 x 9 = 99 (6).
  const Case cases[] = {
      {61, 54, 0, 2},  {61, 54, 837, 2}, {61, 54, 836, 3}, {61, 54, 378, 3},       {61, 54, 377, 4},
      {61, 54, 99, 6}, {61, 54, 1, 61},  {1, 1, 1, 2},     {1, 100000, 10, 10000}, {65536, 65536, 1 << 20, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " x " + std::to_string(c.width) + " to " + std::to_string(c.searchPixels));
    EXPECT_EQ(SearchStep(c.height, c.width, c.searchPixels), c.step);
  }
}

// A method number means one method, or none, in the whole run, the solve
// and the piece solve alike.
TEST(RunInPieces, MethodNumbersMeanTheSameInEveryEntryPoint) {
  const Cube cube = SampleCube(3);
  const std::vector<double> spectra = SomeSpectra(3);
  std::vector<double> results[4];  // each method's abundances on the whole image
  for (int method : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 100}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Options o;
    o.components = 3;
    o.method = method;
    const SolveResult whole = Solve(cube.View(), spectra, 3, o);
    ASSERT_EQ(whole.outcome, Outcome::kDone) << whole.messages;
    const chunked::Piece piece = chunked::Solve(cube.View(), kWhole, kHeight, kWidth, o, spectra, 3, kWhole, false);
    ASSERT_EQ(piece.outcome, Outcome::kDone) << piece.messages;
    EXPECT_TRUE(SameBits(piece.values, whole.abundances));
    const RunResult run = Unmix(cube.View(), o);
    const bool solved = std::any_of(run.abundances.begin(), run.abundances.end(), [](std::uint16_t v) { return v; });
    const bool named = method >= 0 && method <= 3;
    EXPECT_EQ(solved, named);
    EXPECT_EQ(std::any_of(whole.abundances.begin(), whole.abundances.end(), [](double v) { return v != 0.0; }), named);
    if (named) results[method] = whole.abundances;
  }
  // Four numbers, four different methods.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) EXPECT_FALSE(SameBits(results[a], results[b])) << a << " " << b;
}

}  // namespace
}  // namespace tolvaran
