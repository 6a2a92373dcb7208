#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "unmix/engine/refined_search.h"

#include "platform/parallel_pass.h"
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

    FitDiagnostics fit;  // of the spectra returned, once known
    bool fitted = false;
    if (refine.refine) {
      RefinedSpectra refined;
      // Even a start that leaves only noise is alternated on: a start of two
      // merged dyes with one peak leaves little more than noise on a dim cube.
      const RefineSettings settings;
      if (RefineSpectra(table, subspace, k, d.fixedFound ? &result.fixedSpectra : nullptr, settings, refined) != 0) {
        result.status = -1;
        result.messages += "the refined search found no " + std::to_string(k) + " distinct spectra\n";
        return result;
      }
      // Spectra that leave much of the cube outside their cone: the cube's
      // own extreme pixels, refined in full, are tried as well, and the
      // better enclosing answer kept.
      if (refined.fromStart && DiagnoseFit(table, subspace, refined.spectra, k, fit, kDiagnosedPixels) == 0) {
        fitted = true;
        RefinedSpectra other;
        FitDiagnostics otherFit;
        if (fit.negativeFraction > kEnclosedAtLeast &&
            RefineSpectra(table, subspace, k, nullptr, RefineSettings{}, other) == 0 &&
            DiagnoseFit(table, subspace, other.spectra, k, otherFit, kDiagnosedPixels) == 0 &&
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
    if (!fitted && DiagnoseFit(table, subspace, result.spectra, k, fit, kDiagnosedPixels) != 0) {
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
