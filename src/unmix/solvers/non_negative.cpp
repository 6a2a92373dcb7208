#include "unmix/solvers/non_negative.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/target_clones.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/active_set.h"

namespace unmix {

namespace {

constexpr int kBatch = ActiveSetPasses::kBatch;

// Right-hand sides h[i][p] = sum over channels of s[c][i] * y, and the
// brightness, of count pixels from p0, channel plane by channel plane so
// that each pixel's sums still run over ascending channels. The next batch
// of each plane is fetched ahead: the planes are more streams than the
// hardware follows on its own.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void BatchSums(int n, int k, const double* s, const double* const* planes, std::int64_t p0, int count,
               double (*h)[kBatch], double* brightness) {
  std::fill_n(&h[0][0], kMaxComponents * kBatch, 0.0);
  std::fill_n(brightness, kBatch, 0.0);
  for (int c = 0; c < n; ++c) {
    const double* y = planes[c] + p0;
    for (int q = 0; q < kBatch; q += 8) __builtin_prefetch(y + kBatch + q);
    for (int p = 0; p < count; ++p) brightness[p] += y[p];
    for (int i = 0; i < k; ++i) {
      const double si = s[c * k + i];
      double* hi = h[i];
      for (int p = 0; p < count; ++p) hi[p] += si * y[p];
    }
  }
}

}  // namespace

int UnmixNonNegative(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                     MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  // G[i][j] = sum over channels of s[c][i] * s[c][j]: the spectra alone, so
  // every active set's factors are found once for the whole image.
  std::array<double, kMaxComponents * kMaxComponents> g{};
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int c = 0; c < n; ++c) sum += spectra[c][i] * spectra[c][j];
      g[static_cast<std::size_t>(i * k + j)] = sum;
    }
  }
  ActiveSetPasses passes(k);
  passes.FixNormalMatrix(g.data());
  // The spectra row by row (s[c * K + i]) for the batch sums.
  std::vector<double> flat(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < k; ++i) flat[static_cast<std::size_t>(c * k + i)] = spectra[c][i];
  }

  // Chunks of whole batches, so every pixel sits in the same group of four
  // as in one pass over the image.
  const std::int64_t batches = (pixels + kBatch - 1) / kBatch;
  const auto run = [&](std::int64_t firstBatch, std::int64_t endBatch, int /*chunk*/, ActiveSetPasses& part) {
    // Right-hand sides and brightness of a batch of pixels, formed channel by
    // channel so that each pixel's sums still run over ascending channels.
    alignas(64) double h[kMaxComponents][kBatch];
    alignas(64) double brightness[kBatch];
    int lastActive = k;
    for (std::int64_t p0 = firstBatch * kBatch; p0 < std::min(endBatch * kBatch, pixels); p0 += kBatch) {
      const int count = static_cast<int>(std::min<std::int64_t>(kBatch, pixels - p0));
      BatchSums(n, k, flat.data(), channels.Rows(), p0, count, h, brightness);
      lastActive = part.SolveBatch(nullptr, h, brightness, count, abundances.Rows(), p0);
    }
    return lastActive;
  };
  const int lastActive = RunPassesInChunks(passes, batches, kPixelGrain / kBatch, run, messages);
  // Only the last pixel decides the result; every plane is complete either way.
  return lastActive == 0 ? -1 : 1;
}

}  // namespace unmix
