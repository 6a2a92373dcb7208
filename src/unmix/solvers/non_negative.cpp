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
int SolveInBatches(const ActiveSetPasses& prototype, std::int64_t pixels, MessageSink& messages,
                   SolveOne&& solveBatch) {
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
typedef std::int32_t Ints4 __attribute__((vector_size(16)));
typedef double Values4 __attribute__((vector_size(32)));

typedef double Values8 __attribute__((vector_size(64)));

// Four channels from c0 of four pixels of the raw cube (pixels x n, channel
// fastest) from `from`: turned[j] holds channel c0 + j of the four. The
// values convert exactly (through 32-bit integers: the processors convert
// those to doubles in one step).
[[gnu::always_inline]] inline void TurnFour(int n, const std::uint16_t* from, int c0, Values4 (&turned)[4]) {
  Values4 d[4];
  for (int j = 0; j < 4; ++j) {
    Counts4 counts;
    std::memcpy(&counts, from + j * n + c0, sizeof(counts));
    d[j] = __builtin_convertvector(__builtin_convertvector(counts, Ints4), Values4);
  }
  const Values4 low01 = __builtin_shufflevector(d[0], d[1], 0, 4, 2, 6);
  const Values4 high01 = __builtin_shufflevector(d[0], d[1], 1, 5, 3, 7);
  const Values4 low23 = __builtin_shufflevector(d[2], d[3], 0, 4, 2, 6);
  const Values4 high23 = __builtin_shufflevector(d[2], d[3], 1, 5, 3, 7);
  turned[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
  turned[1] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
  turned[2] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
  turned[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
}

// BatchSums of count pixels of the raw cube from p0, eight pixels at a time
// with their K + 1 sums in registers over all the channels: every pixel's
// sums get the same terms in the same order as from planes (the brightness,
// then each component's, channel after channel).
template <int K>
[[gnu::always_inline]] inline void CubeBatchSumsOf(int n, const double* s, const std::uint16_t* cube, std::int64_t p0,
                                                   int count, double (*h)[kBatch], double* brightness) {
  const std::uint16_t* from = cube + p0 * n;
  int p = 0;
  for (; p + 8 <= count; p += 8) {
    Values8 b{};
    Values8 sums[K] = {};
    const auto add = [&](int c, Values8 y) {
      b += y;
      for (int i = 0; i < K; ++i) sums[i] += s[c * K + i] * y;
    };
    int c = 0;
    for (; c + 4 <= n; c += 4) {
      Values4 low[4];
      Values4 high[4];
      TurnFour(n, from + p * n, c, low);
      TurnFour(n, from + (p + 4) * n, c, high);
      for (int j = 0; j < 4; ++j) add(c + j, __builtin_shufflevector(low[j], high[j], 0, 1, 2, 3, 4, 5, 6, 7));
    }
    for (; c < n; ++c) {
      Values8 y;
      for (int lane = 0; lane < 8; ++lane) y[lane] = static_cast<double>(from[(p + lane) * n + c]);
      add(c, y);
    }
    std::memcpy(brightness + p, &b, sizeof(b));
    for (int i = 0; i < K; ++i) std::memcpy(h[i] + p, &sums[i], sizeof(Values8));
  }
  for (; p < count; ++p) {
    double b = 0.0;
    double sums[K] = {};
    for (int c = 0; c < n; ++c) {
      const double y = static_cast<double>(from[p * n + c]);
      b += y;
      for (int i = 0; i < K; ++i) sums[i] += s[c * K + i] * y;
    }
    brightness[p] = b;
    for (int i = 0; i < K; ++i) h[i][p] = sums[i];
  }
}

UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void CubeBatchSums(int n, int k, const double* s, const std::uint16_t* cube, std::int64_t p0, int count,
                   double (*h)[kBatch], double* brightness) {
  switch (k) {
    case 2: return CubeBatchSumsOf<2>(n, s, cube, p0, count, h, brightness);
    case 3: return CubeBatchSumsOf<3>(n, s, cube, p0, count, h, brightness);
    default: return CubeBatchSumsOf<4>(n, s, cube, p0, count, h, brightness);  // K is 2 ... 4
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
                        [&](std::int64_t p0, int count, double(*h)[kBatch], double* brightness, ActiveSetPasses& part) {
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
  // A division by 1 changes no value the passes give (they make no signalling NaN).
  const bool unscaled = std::all_of(divisors, divisors + k, [](double d) { return d == 1.0; });
  return SolveInBatches(fixed.passes, pixels, messages,
                        [&](std::int64_t p0, int count, double(*h)[kBatch], double* brightness, ActiveSetPasses& part) {
                          alignas(64) double solved[kMaxComponents][kBatch];
                          std::array<double*, kMaxComponents> rows{};
                          for (int j = 0; j < k; ++j) rows[static_cast<std::size_t>(j)] = solved[j];
                          CubeBatchSums(n, k, fixed.flat.data(), cube, p0, count, h, brightness);
                          const int last = part.SolveBatch(nullptr, h, brightness, count, rows.data(), 0);
                          double* to = out + p0 * k;
                          if (unscaled) {
                            for (int p = 0; p < count; ++p)
                              for (int j = 0; j < k; ++j) to[p * k + j] = solved[j][p];
                          } else {
                            for (int p = 0; p < count; ++p)
                              for (int j = 0; j < k; ++j) to[p * k + j] = solved[j][p] / divisors[j];
                          }
                          return last;
                        });
}

}  // namespace unmix
