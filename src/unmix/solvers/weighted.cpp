#include "unmix/solvers/weighted.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "unmix/driver/messages.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/active_set.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {
namespace {

// The edge rule; the comparison is strict and NaN fails it.
double EdgeWeight(double v, double threshold) { return std::fabs(v) > threshold ? 1.0 / v : 0.0; }

}  // namespace

int UnmixWeighted(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  const int n = params.channels;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  std::unique_ptr<double[]> thresholds = AllocZeroDoubles(n);
  PlaneSet weights = AllocPlaneSet(n, pixels);
  if (thresholds == nullptr || !weights) {
    PrintMessage(kSolverMemoryError);
    return -1;
  }
  for (int c = 0; c < n; ++c) thresholds[c] = static_cast<double>(params.weightThreshold);

  ComputeChannelWeights(DimsOf(params), n, thresholds.get(), channels, weights);
  const int result = SolveWeightedNonNegative(params, channels, spectra, weights, abundances);
  FreePlaneSet(n, weights);
  return result;
}

int ComputeChannelWeights(const ImageDims& dims, int channelCount, const double* thresholds, const PlaneSet& channels,
                          PlaneSet& weights) {
  const std::int64_t width = dims.width;
  const std::int64_t height = dims.height;
  const auto inside = [&](std::int64_t line, std::int64_t col) {
    return line >= 0 && line < height && col >= 0 && col < width;
  };

  for (int c = 0; c < channelCount; ++c) {
    const double* plane = channels[c];
    double* weight = weights[c];
    const double t = thresholds[c];

    for (std::int64_t line = 1; line < height - 1; ++line) {
      for (std::int64_t col = 1; col < width - 1; ++col) {
        double sum = 0.0;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
          for (std::int64_t dx = -1; dx <= 1; ++dx) sum += plane[(line + dy) * width + col + dx];
        }
        const double v = plane[line * width + col];
        weight[line * width + col] = std::fabs(v) > t ? 1.0 / (sum * 0.3333333333333333) : 0.0;
      }
    }

    // The edge rule takes one column and line on the left and top but two on
    // the right and bottom, overwriting the 3x3 weights of width-2 and
    // height-2. Below 2 x 2 some of these positions lie outside: skip them.
    for (std::int64_t line = 0; line < height; ++line) {
      for (const std::int64_t col : {std::int64_t{0}, width - 2, width - 1}) {
        if (!inside(line, col)) continue;
        weight[line * width + col] = EdgeWeight(plane[line * width + col], t);
      }
    }
    for (std::int64_t col = 0; col < width; ++col) {
      for (const std::int64_t line : {std::int64_t{0}, height - 2, height - 1}) {
        if (!inside(line, col)) continue;
        weight[line * width + col] = EdgeWeight(plane[line * width + col], t);
      }
    }
  }
  return 1;
}

int SolveWeightedNonNegative(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& spectra,
                             const PlaneSet& weights, PlaneSet& abundances) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  ActiveSetWork work;
  PlaneSet d = AllocPlaneSet(n, n);
  PlaneSet o = AllocPlaneSet(k, n);
  if (!AllocActiveSetWork(n, k, work) || !d || !o) {
    PrintMessage(kSolverMemoryError);
    return -1;
  }

  int lastActive = k;
  for (std::int64_t p = 0; p < pixels; ++p) {
    double brightness = 0.0;
    for (int c = 0; c < n; ++c) {
      const double value = channels[c][p];
      work.y[c][0] = value;
      // Samples below one grey level carry no information worth a weight.
      d[c][c] = std::fabs(value) < 1.0 ? 0.0 : weights[c][p];
      brightness += value;
    }

    ActivateAll(k, work);
    int m = 0;
    while (true) {
      m = BuildActiveSpectra(n, k, spectra, work);
      if (m == 0) break;
      Transpose(n, m, work.a, work.at);
      Multiply(m, n, n, work.at, d, o);
      Multiply(m, n, m, o, work.a, work.g);
      Multiply(m, n, 1, o, work.y, work.h);
      SolveSystem(m, work.g, work.h, work.l, work.u, work.z, work.x, k);
      if (!DropMostNegative(k, work)) break;
    }
    lastActive = m;
    StoreActiveSolution(k, brightness, p, work, abundances);
  }
  return lastActive == 0 ? -1 : 1;
}

}  // namespace unmix
