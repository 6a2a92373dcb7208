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

// What both callers share: G of the spectra factored once, and the spectra
// row by row (s[c * K + i]) for the batch sums.
struct FixedSpectra {
  ActiveSetPasses passes;
  std::vector<double> flat;
  FixedSpectra(int n, int k, const PlaneSet& spectra) : passes(k), flat(static_cast<std::size_t>(n * k)) {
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
    passes.FixNormalMatrix(g.data());
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < k; ++i) flat[static_cast<std::size_t>(c * k + i)] = spectra[c][i];
    }
  }
};

// Chunks of whole batches, so every pixel sits in the same group of four as
// in one pass over the image. solveBatch(p0, count, h, brightness, passes)
// forms the batch's sums and solves it; returns what it returns for the
// last pixel.
template <typename SolveOne>
int SolveInBatches(const ActiveSetPasses& prototype, std::int64_t pixels, MessageSink& messages, SolveOne&& solveBatch) {
  const int k = prototype.components();
  const std::int64_t batches = (pixels + kBatch - 1) / kBatch;
  const auto run = [&](std::int64_t firstBatch, std::int64_t endBatch, int /*chunk*/, ActiveSetPasses& part) {
    alignas(64) double h[kMaxComponents][kBatch];
    alignas(64) double brightness[kBatch];
    int lastActive = k;
    for (std::int64_t p0 = firstBatch * kBatch; p0 < std::min(endBatch * kBatch, pixels); p0 += kBatch) {
      const int count = static_cast<int>(std::min<std::int64_t>(kBatch, pixels - p0));
      lastActive = solveBatch(p0, count, h, brightness, part);
    }
    return lastActive;
  };
  const int lastActive = RunPassesInChunks(prototype, batches, kPixelGrain / kBatch, run, messages);
  // Only the last pixel decides the result; every plane is complete either way.
  return lastActive == 0 ? -1 : 1;
}

typedef std::uint16_t Counts4 __attribute__((vector_size(8)));
typedef double Values4 __attribute__((vector_size(32)));

// Four channels of a batch of the raw cube (pixels x n, channel fastest)
// from channel c0 as four rows of doubles, in blocks of four pixels by four
// channels turned in registers. The values convert exactly.
[[gnu::always_inline]] inline void FourChannelRows(int n, const std::uint16_t* from, int c0, int count,
                                                   double (*rows)[kBatch]) {
  const int wholePixels = count / 4 * 4;
  for (int p = 0; p < wholePixels; p += 4) {
    Values4 d[4];
    for (int j = 0; j < 4; ++j) {
      Counts4 counts;
      std::memcpy(&counts, from + (p + j) * n + c0, sizeof(counts));
      d[j] = __builtin_convertvector(counts, Values4);
    }
    const Values4 low01 = __builtin_shufflevector(d[0], d[1], 0, 4, 2, 6);
    const Values4 high01 = __builtin_shufflevector(d[0], d[1], 1, 5, 3, 7);
    const Values4 low23 = __builtin_shufflevector(d[2], d[3], 0, 4, 2, 6);
    const Values4 high23 = __builtin_shufflevector(d[2], d[3], 1, 5, 3, 7);
    const Values4 turned[4] = {
        __builtin_shufflevector(low01, low23, 0, 1, 4, 5), __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
        __builtin_shufflevector(low01, low23, 2, 3, 6, 7), __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
    for (int j = 0; j < 4; ++j) std::memcpy(rows[j] + p, &turned[j], sizeof(Values4));
  }
  for (int p = wholePixels; p < count; ++p)
    for (int j = 0; j < 4; ++j) rows[j][p] = static_cast<double>(from[p * n + c0 + j]);
}

// BatchSums of count pixels of the raw cube from p0: each channel is
// converted in a row of its own just before its terms are added, so every
// pixel's sums get the same terms in the same order as from planes.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void CubeBatchSums(int n, int k, const double* s, const std::uint16_t* cube, std::int64_t p0, int count,
                   double (*h)[kBatch], double* brightness) {
  std::fill_n(&h[0][0], kMaxComponents * kBatch, 0.0);
  std::fill_n(brightness, kBatch, 0.0);
  const std::uint16_t* from = cube + p0 * n;
  alignas(64) double rows[4][kBatch];
  const auto add = [&](int c, const double* y) {
    for (int p = 0; p < count; ++p) brightness[p] += y[p];
    for (int i = 0; i < k; ++i) {
      const double si = s[c * k + i];
      double* hi = h[i];
      for (int p = 0; p < count; ++p) hi[p] += si * y[p];
    }
  };
  int c = 0;
  for (; c + 4 <= n; c += 4) {
    FourChannelRows(n, from, c, count, rows);
    for (int j = 0; j < 4; ++j) add(c + j, rows[j]);
  }
  for (; c < n; ++c) {
    for (int p = 0; p < count; ++p) rows[0][p] = static_cast<double>(from[p * n + c]);
    add(c, rows[0]);
  }
}

}  // namespace

int UnmixNonNegative(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                     MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  const FixedSpectra fixed(n, k, spectra);
  return SolveInBatches(fixed.passes, pixels, messages,
                        [&](std::int64_t p0, int count, double (*h)[kBatch], double* brightness, ActiveSetPasses& part) {
                          BatchSums(n, k, fixed.flat.data(), channels.Rows(), p0, count, h, brightness);
                          return part.SolveBatch(nullptr, h, brightness, count, abundances.Rows(), p0);
                        });
}

int UnmixNonNegativeFromCube(const UnmixParams& params, const std::uint16_t* cube, const PlaneSet& spectra,
                             const double* divisors, double* out, MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  const FixedSpectra fixed(n, k, spectra);
  return SolveInBatches(
      fixed.passes, pixels, messages,
      [&](std::int64_t p0, int count, double (*h)[kBatch], double* brightness, ActiveSetPasses& part) {
        alignas(64) double solved[kMaxComponents][kBatch];
        std::array<double*, kMaxComponents> rows{};
        for (int j = 0; j < k; ++j) rows[static_cast<std::size_t>(j)] = solved[j];
        CubeBatchSums(n, k, fixed.flat.data(), cube, p0, count, h, brightness);
        const int last = part.SolveBatch(nullptr, h, brightness, count, rows.data(), 0);
        double* to = out + p0 * k;
        for (int p = 0; p < count; ++p)
          for (int j = 0; j < k; ++j) to[p * k + j] = solved[j][p] / divisors[j];
        return last;
      });
}

}  // namespace unmix
