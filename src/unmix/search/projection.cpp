#include "unmix/search/projection.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/parallel_pass.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Rows a worker takes at a time.
constexpr std::int64_t kGrainRows = 8192;

}  // namespace

int ProjectDirections(const PlaneSet& directions, std::int64_t n, const double* meanDirection, int components,
                      double scale, Projection& out, MessageSink& messages) {
  const int k = components;
  if (n <= 0) {
    messages.Print(kNoDirectionSample);
    return -1;
  }
  double squares = 0.0;
  for (int band = 0; band < k; ++band) squares += meanDirection[band] * meanDirection[band];
  const double norm = std::sqrt(squares);
  double mean[kMaxComponents] = {};
  for (int band = 0; band < k; ++band) mean[band] = meanDirection[band] / norm;

  // The dominant band is the largest and so nonzero: dropping its coordinate
  // keeps the projection one-to-one on the touching plane.
  int dominant = 0;
  double largest = 0.0;
  for (int band = 0; band < k; ++band) {
    if (mean[band] > largest) {
      largest = mean[band];
      dominant = band;
    }
  }

  PlaneSet table = AllocPlaneSet(static_cast<int>(n), k + 3);
  if (!table) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  // Every row on its own.
  platform::ParallelPieces(n, kGrainRows, [&](std::int64_t first, std::int64_t last, std::int64_t) {
    for (std::int64_t i = first; i < last; ++i) {
      double dot = 0.0;
      for (int band = 0; band < k; ++band) dot += mean[band] * directions[band][i];
      const double f = 1.0 / dot;
      double* row = table[i];
      for (int band = 0; band < k; ++band) row[band] = (f * directions[band][i] - mean[band]) * scale;
      row[k] = directions[k][i];
      row[k + 1] = directions[k + 1][i];
      double length = 0.0;
      for (int band = 0; band < k; ++band) length += directions[band][i] * directions[band][i];
      row[k + 2] = std::sqrt(length);
    }
  });

  out.table = std::move(table);
  out.dominant = dominant;
  out.axisCount = 0;
  for (int band = 0; band < k; ++band)
    if (band != dominant) out.axes[out.axisCount++] = band;
  return 0;
}

}  // namespace unmix
