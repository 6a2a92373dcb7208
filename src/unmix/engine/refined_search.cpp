#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "unmix/engine/refined_search.h"

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/refine/auto_threshold.h"
#include "unmix/refine/component_choice.h"
#include "unmix/refine/fit_diagnostics.h"
#include "unmix/refine/pixel_table.h"
#include "unmix/refine/refine_spectra.h"
#include "unmix/refine/spectral_subspace.h"

namespace unmix {
namespace {

// Pixels the count, the threshold and the refinement look at: evenly spread
// over a larger cube, which keeps a large cube's cost that of a small one.
constexpr std::int64_t kTablePixels = 1 << 14;
// Pixels the diagnostics look at: enough for fractions to a few tenths of a per cent.
constexpr std::int64_t kDiagnosedPixels = 4096;
constexpr int kFixedLargest = 4;  // the fixed search's largest count
// Refined spectra whose unconstrained abundances are negative somewhere in
// more than this share of the pixels leave much of the cube outside their
// cone: a start that merged two dyes (two with one peak fit a dim cube
// nearly as well as one) ends so.
constexpr double kEnclosedAtLeast = 0.5;

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The fixed search's spectra when they can start a refinement: every column
// holds a positive value and no two coincide.
bool Usable(const std::vector<double>& spectra, int channels, int k) {
  if (spectra.size() != static_cast<std::size_t>(channels) * static_cast<std::size_t>(k)) return false;
  for (int j = 0; j < k; ++j) {
    double peak = 0.0;
    for (int c = 0; c < channels; ++c) peak = std::max(peak, spectra[static_cast<std::size_t>(c * k + j)]);
    if (!(peak > 0.0)) return false;
  }
  for (int j = 0; j < k; ++j)
    for (int l = j + 1; l < k; ++l) {
      bool same = true;
      for (int c = 0; c < channels && same; ++c)
        same = spectra[static_cast<std::size_t>(c * k + j)] == spectra[static_cast<std::size_t>(c * k + l)];
      if (same) return false;
    }
  return true;
}

// Components by the channel of their peak (the first channel of the largest
// value), ties in their order, as Tolvaran orders its own; the fixed
// search's spectra and the angles to them move with their components.
void OrderByPeak(RefinedSearchOutcome& result, int channels) {
  const int k = result.components;
  const auto kk = static_cast<std::size_t>(k);
  std::vector<std::pair<int, int>> order;
  for (int j = 0; j < k; ++j) {
    int peak = 0;
    double best = 0.0;
    for (int c = 0; c < channels; ++c)
      if (result.spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] > best) {
        best = result.spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)];
        peak = c;
      }
    order.emplace_back(peak, j);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto permute = [&](std::vector<double>& table) {
    if (table.size() != static_cast<std::size_t>(channels) * kk) return;
    const std::vector<double> was = table;
    for (int c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < kk; ++i)
        table[static_cast<std::size_t>(c) * kk + i] =
            was[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(order[i].second)];
  };
  permute(result.spectra);
  permute(result.fixedSpectra);
  if (result.diagnostics.anglesToFixed.size() == kk) {
    const std::vector<double> was = result.diagnostics.anglesToFixed;
    for (std::size_t i = 0; i < kk; ++i)
      result.diagnostics.anglesToFixed[i] = was[static_cast<std::size_t>(order[i].second)];
  }
}

// The floor under the darkest pixels: a cube whose offset was subtracted
// and clipped at zero keeps the positive half of the read noise (about 0.4
// of its standard deviation) in every channel where a pixel holds no light,
// a flat spectrum of its own that a dim cube's search spends a component on
// or mixes into every spectrum. It is taken off where the darkest pixels
// show it: a channel in which many of them are clipped to zero holds noise
// there, not light (a cube without background keeps its dimmest light).
constexpr double kDarkShare = 0.02;
constexpr std::int64_t kDarkPixels = 64;
constexpr double kClippedShare = 0.4;
constexpr double kBeyondNoise = 3.0;
// About every second of the table's pixels, with its neighbours, makes the
// table the spectra are found on: a neighbourhood holds the photons of
// several. The step is odd, so that on a frame of even width (as cameras
// make them) the pixels taken move along each row and do not stay in the
// same columns, where a pattern of stripes would hide a dye.
constexpr std::int64_t kNeighbourhoodSpread = 2;

std::vector<double> DarkFloor(const PixelTable& table) {
  const int c = table.channels;
  const auto cc = static_cast<std::size_t>(c);
  std::vector<double> floor(cc, 0.0);
  const std::int64_t dark =
      std::max<std::int64_t>(kDarkPixels, static_cast<std::int64_t>(kDarkShare * static_cast<double>(table.pixels)));
  if (dark * 4 > table.pixels) return floor;
  std::vector<std::pair<double, std::int64_t>> sums(static_cast<std::size_t>(table.pixels));
  for (std::int64_t p = 0; p < table.pixels; ++p) {
    const double* row = table.Row(p);
    double sum = 0.0;
    for (int i = 0; i < c; ++i) sum += row[i];
    sums[static_cast<std::size_t>(p)] = {sum, p};  // ties by position: the same pixels every time
  }
  std::nth_element(sums.begin(), sums.begin() + dark, sums.end());
  std::vector<std::int64_t> rows;
  for (std::int64_t i = 0; i < dark; ++i) rows.push_back(sums[static_cast<std::size_t>(i)].second);
  std::sort(rows.begin(), rows.end());  // a fixed order of the sums below
  std::vector<double> mean(cc, 0.0), zeros(cc, 0.0);
  for (const std::int64_t p : rows) {
    const double* row = table.Row(p);
    for (std::size_t i = 0; i < cc; ++i) {
      mean[i] += row[i];
      zeros[i] += row[i] <= 0.0 ? 1.0 : 0.0;
    }
  }
  for (std::size_t i = 0; i < cc; ++i)
    if (zeros[i] >= kClippedShare * static_cast<double>(dark))
      floor[i] = std::max(mean[i] / static_cast<double>(dark), 0.0);
  return floor;
}

// Each pixel of the table as the mean of itself and those of its eight
// neighbours in the cube whose values differ from its own by no more than
// the noise of two pixels (in the channels' noise, `scale`), less the floor.
// A dim cube's spectra drown in photon noise one pixel at a time, while
// dyes rarely change from one pixel to the next at a microscope's sampling;
// where they do (an edge, a pure patch) the neighbours across differ beyond
// the noise and are left out, so the purest pixels stay pure.
// The squared difference of a neighbour from the centre over n channels,
// each weighted: four running sums, added in pairs.
UNMIX_TARGET_CLONES("avx2", "default")
double WeightedDistance(const std::uint16_t* __restrict other, const double* __restrict centre,
                        const double* __restrict weight, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t c = 0;
  for (; c + 4 <= n; c += 4) {
    const double d0 = static_cast<double>(other[c]) - centre[c], d1 = static_cast<double>(other[c + 1]) - centre[c + 1];
    const double d2 = static_cast<double>(other[c + 2]) - centre[c + 2],
                 d3 = static_cast<double>(other[c + 3]) - centre[c + 3];
    s0 += d0 * d0 * weight[c];
    s1 += d1 * d1 * weight[c + 1];
    s2 += d2 * d2 * weight[c + 2];
    s3 += d3 * d3 * weight[c + 3];
  }
  for (; c < n; ++c) {
    const double d = static_cast<double>(other[c]) - centre[c];
    s0 += d * d * weight[c];
  }
  return (s0 + s1) + (s2 + s3);
}

UNMIX_TARGET_CLONES("avx2", "default")
void AddValues(double* __restrict sum, const std::uint16_t* __restrict values, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) sum[c] += static_cast<double>(values[c]);
}

void NeighbourMeans(const std::uint16_t* cube, std::int64_t height, std::int64_t width, int channels,
                    std::int64_t stride, std::int64_t rows, const std::vector<double>& scale,
                    const std::vector<double>& floor, double* out) {
  const auto cc = static_cast<std::size_t>(channels);
  std::vector<double> weight(cc);
  for (std::size_t c = 0; c < cc; ++c) weight[c] = 1.0 / (2.0 * scale[c] * scale[c]);
  // A difference of pure noise has a mean square of 1 per channel in these units.
  // (three times the chi-square's mean plus three of its standard deviations: only a plain step is left out).
  const double limit =
      kBeyondNoise * static_cast<double>(channels) * (1.0 + 3.0 * std::sqrt(2.0 / static_cast<double>(channels)));
  platform::ParallelPieces(rows, 512, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
    std::vector<double> sum(cc), centre(cc);
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t p = r * stride;
      const std::int64_t y = p / width, x = p % width;
      const std::uint16_t* middle = cube + p * channels;
      for (std::size_t c = 0; c < cc; ++c) sum[c] = centre[c] = static_cast<double>(middle[c]);
      double taken = 1.0;
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          if ((dy == 0 && dx == 0) || y + dy < 0 || y + dy >= height || x + dx < 0 || x + dx >= width) continue;
          const std::uint16_t* other = cube + ((y + dy) * width + x + dx) * channels;
          if (WeightedDistance(other, centre.data(), weight.data(), cc) > limit) continue;
          AddValues(sum.data(), other, cc);
          taken += 1.0;
        }
      double* to = out + r * channels;
      for (std::size_t c = 0; c < cc; ++c) to[c] = sum[c] / taken - floor[c];
    }
  });
}

std::string Summary(const RefinedSearchOutcome& result, const RefinedSearchAsk& refine) {
  const RefinedSearchDiagnostics& d = result.diagnostics;
  std::string line = (refine.refine ? "refined: " : "fixed search: ") + std::to_string(result.components) +
                     " components" + (refine.autoComponents ? " (auto)" : "") + ", threshold " +
                     Format("%.4g", d.threshold) + (refine.autoThreshold ? " (auto)" : "") + ", residual " +
                     Format("%.2f", d.residualToNoise) + " x noise, " + Format("%.1f", 100.0 * d.negativeFraction) +
                     " % of pixels negative unconstrained";
  if (!d.anglesToFixed.empty()) {
    double most = 0.0;
    for (double a : d.anglesToFixed) most = std::max(most, a);
    line += ", up to " + Format("%.1f", most) + " deg from the fixed search";
  } else {
    line += ", fixed search found none";
  }
  return line;
}

}  // namespace

RefinedSearchOutcome RunRefinedSearch(const std::uint16_t* cubeValues, std::int64_t height, std::int64_t width,
                                      int channels, const RefinedSearchAsk& refine, const FixedSearch& fixedSearch) {
  RefinedSearchOutcome result;
  const auto refuse = [&](const std::string& why) {
    result.status = -1;
    result.refused = true;
    result.messages += why;
    return result;
  };
  if (cubeValues == nullptr) return refuse("the cube has no values\n");
  if (height <= 0 || width <= 0 || channels <= 0) return refuse("the cube is empty\n");
  // The fixed search and the threshold divide by the grey scale, as a whole run does, which refuses it.
  if (refine.maxGrey <= 0) return refuse(MaxGreyMessage(refine.maxGrey));
  const int largest = refine.autoComponents ? refine.maxComponents : refine.components;
  if (refine.autoComponents && (largest < 2 || largest > kMaxRefinedComponents))
    return refuse("the largest component count must be 2 to " + std::to_string(kMaxRefinedComponents) + ", not " +
                  std::to_string(largest) + "\n");
  if (!refine.autoComponents && (largest < 2 || largest > kMaxRefinedComponents))
    return refuse("the number of components must be 2 to " + std::to_string(kMaxRefinedComponents) + ", not " +
                  std::to_string(largest) + "\n");
  if (!refine.autoComponents && largest > kFixedLargest && !refine.refine)
    return refuse("the fixed search finds 2 to " + std::to_string(kFixedLargest) + " components; " +
                  std::to_string(largest) + " need the refinement\n");
  if (channels < largest + kNoiseChannels)
    return refuse("the refined search needs at least " + std::to_string(largest + kNoiseChannels) + " channels for " +
                  std::to_string(largest) + " components, not " + std::to_string(channels) + "\n");

  try {
    const std::int64_t pixels = height * width;
    const std::int64_t stride = std::max<std::int64_t>(1, (pixels + kTablePixels - 1) / kTablePixels);
    const std::int64_t rows = (pixels + stride - 1) / stride;
    // A large block: a caller running cube after cube gets it back without page faults.
    const LargeArray<double> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(channels));
    platform::ParallelPieces(rows, 2048, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
      for (std::int64_t r = begin; r < end; ++r) {
        const std::uint16_t* from = cubeValues + r * stride * channels;
        for (int c = 0; c < channels; ++c)
          values[static_cast<std::size_t>(r * channels + c)] = static_cast<double>(from[c]);
      }
    });
    const PixelTable table{values.data(), rows, channels};
    SpectralSubspace subspace;
    if (FindSubspace(table, largest, subspace) != 0) {
      result.status = -1;
      result.messages += "the cube holds no signal to find spectra in\n";
      return result;
    }

    int k = refine.components;
    if (refine.autoComponents) {
      // The count against the noise that neighbouring pixels show; the
      // eigenvalues' own noise level where neighbours cannot tell it.
      const int fallback = ChooseComponentCount(subspace, 2, largest, &result.diagnostics.residualByCount);
      k = CountAboveNeighbourNoise(table, NeighbourNoise(cubeValues, height, width, channels, stride), 2, largest);
      if (k == 0) k = fallback;
    }
    result.components = k;
    RefinedSearchDiagnostics& d = result.diagnostics;
    d.threshold = refine.autoThreshold ? AutoThreshold(table, k, refine.maxGrey, subspace.scale) : refine.threshold;

    if (k <= kFixedLargest) {
      FixedSearchFound found = fixedSearch(k, d.threshold);
      result.messages += found.messages;
      if (found.outOfMemory) throw std::bad_alloc();
      if (found.found && Usable(found.spectra, channels, k)) result.fixedSpectra = std::move(found.spectra);
    }
    d.fixedFound = !result.fixedSpectra.empty();

    FitDiagnostics fit;
    if (refine.refine) {
      // The spectra are found on the pixels' neighbourhood means less the
      // floor (NeighbourMeans, DarkFloor); the count, the threshold and the
      // diagnostics keep the cube as it is.
      const std::int64_t workStride = stride * kNeighbourhoodSpread + 1;
      const std::int64_t workRows = (pixels + workStride - 1) / workStride;
      const LargeArray<double> floored(static_cast<std::size_t>(workRows) * static_cast<std::size_t>(channels));
      NeighbourMeans(cubeValues, height, width, channels, workStride, workRows, subspace.scale, DarkFloor(table),
                     floored.data());
      PixelTable work{floored.data(), workRows, channels};
      SpectralSubspace workSpace;
      if (FindSubspace(work, largest, workSpace) != 0) {
        work = table;
        workSpace = subspace;
      }
      RefinedSpectra refined;
      // Even a start that leaves only noise is alternated on: a start of two
      // merged dyes with one peak leaves little more than noise on a dim cube.
      const RefineSettings settings;
      if (RefineSpectra(work, workSpace, k, d.fixedFound ? &result.fixedSpectra : nullptr, settings, refined) != 0) {
        result.status = -1;
        result.messages += "the refined search found no " + std::to_string(k) + " distinct spectra\n";
        return result;
      }
      // Spectra that leave much of the cube outside their cone: the cube's
      // own extreme pixels, refined in full, are tried as well, and the
      // better enclosing answer kept.
      if (refined.fromStart && DiagnoseFit(work, workSpace, refined.spectra, k, fit, kDiagnosedPixels) == 0) {
        RefinedSpectra other;
        FitDiagnostics otherFit;
        if (fit.negativeFraction > kEnclosedAtLeast &&
            RefineSpectra(work, workSpace, k, nullptr, RefineSettings{}, other) == 0 &&
            DiagnoseFit(work, workSpace, other.spectra, k, otherFit, kDiagnosedPixels) == 0 &&
            otherFit.negativeFraction < fit.negativeFraction) {
          refined = std::move(other);
          fit = otherFit;
        }
      }
      result.spectra = std::move(refined.spectra);
      d.iterations = refined.iterations;
    } else if (d.fixedFound) {
      result.spectra = result.fixedSpectra;
    } else {
      result.status = -1;
      result.messages += "the fixed search found no spectra\n";
      return result;
    }
    if (d.fixedFound)
      for (int j = 0; j < k; ++j)
        d.anglesToFixed.push_back(SpectralAngle(result.fixedSpectra, result.spectra, channels, k, j));
    // The fit reported is of the cube's own pixels, against their own noise.
    if (DiagnoseFit(table, subspace, result.spectra, k, fit, kDiagnosedPixels) != 0) {
      result.status = -1;
      result.messages += "the spectra found are linearly dependent\n";
      return result;
    }
    d.residualToNoise = fit.residualToNoise;
    d.negativeFraction = fit.negativeFraction;
    OrderByPeak(result, channels);
    d.summary = Summary(result, refine);
  } catch (const std::bad_alloc&) {
    result = RefinedSearchOutcome{};
    result.status = -1;
    result.outOfMemory = true;
    result.messages = "out of memory\n";
  }
  return result;
}

}  // namespace unmix
