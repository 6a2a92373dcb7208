#include "unmix/solvers/weighted.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/parallel.h"
#include "platform/target_clones.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/active_set.h"

namespace unmix {
namespace {

constexpr int kBatchPixels = ActiveSetPasses::kBatch;

// The edge rule; the comparison is strict and NaN fails it.
double EdgeWeight(double v, double threshold) { return std::fabs(v) > threshold ? 1.0 / v : 0.0; }

typedef double Lanes4 __attribute__((vector_size(32)));
typedef long long LaneMask4 __attribute__((vector_size(32)));

// The 3x3 rule for count pixels of a line from row on; every neighbour
// exists. V holds four pixels (or the odd one at the end), each lane with its
// pixel's own operations; the quotient is formed whatever the test says, and
// the test picks it or 0 without a branch (the threshold test is as
// unpredictable as the data).
template <typename V, typename Mask>
[[gnu::always_inline]] inline void InnerWeight(const double* up, const double* row, const double* down, double t,
                                               double* w) {
  // Neighbours left to right, lines top to bottom, from 0.
  V sum = V{} * 0.0;
  for (const double* line : {up, row, down}) {
    for (int dx = -1; dx <= 1; ++dx) {
      V v;
      std::memcpy(&v, line + dx, sizeof(V));
      sum += v;
    }
  }
  const V inverse = 1.0 / (sum * 0.3333333333333333);
  V v;
  std::memcpy(&v, row, sizeof(V));
  const V magnitude = v < 0.0 ? -v : v;
  const Mask above = magnitude > t;
  const V out = above ? inverse : V{} * 0.0;
  std::memcpy(w, &out, sizeof(V));
}

UNMIX_TARGET_CLONES("avx2", "default")
void InnerWeights(const double* row, std::int64_t width, std::int64_t count, double t, double* w) {
  const double* up = row - width;
  const double* down = row + width;
  std::int64_t i = 0;
  // The line below is the one not yet in cache; the next batch's share of
  // it is fetched ahead, since 32 planes at once are more streams than the
  // hardware follows.
  for (; i + 4 <= count; i += 4) {
    __builtin_prefetch(down + i + ActiveSetPasses::kBatch);
    InnerWeight<Lanes4, LaneMask4>(up + i, row + i, down + i, t, w + i);
  }
  for (; i < count; ++i) InnerWeight<double, bool>(up + i, row + i, down + i, t, w + i);
}

// Weights of `count` pixels of one line of one channel plane, starting at
// column col0. A pixel on line 0, height-2 or height-1 or in column 0,
// width-2 or width-1 takes the edge rule, every other one the 3x3 rule: the
// same split as the whole-plane computation, where the edge pass overwrites.
void LineWeights(const double* plane, std::int64_t width, std::int64_t height, double t, std::int64_t line,
                 std::int64_t col0, int count, double* w) {
  const double* row = plane + line * width;
  const std::int64_t end = col0 + count;
  if (line == 0 || line == height - 2 || line == height - 1) {
    for (std::int64_t col = col0; col < end; ++col) w[col - col0] = EdgeWeight(row[col], t);
    return;
  }
  // Columns 1 ... width-3 of lines 1 ... height-3 take the 3x3 rule, with
  // all nine neighbours present; columns 0, width-2 and width-1 the edge rule.
  const std::int64_t lo = std::max<std::int64_t>(col0, 1);
  const std::int64_t hi = std::max(lo, std::min(end, width - 2));
  for (std::int64_t col = col0; col < lo; ++col) w[col - col0] = EdgeWeight(row[col], t);
  if (hi > lo) InnerWeights(row + lo, width, hi - lo, t, w + (lo - col0));
  for (std::int64_t col = hi; col < end; ++col) w[col - col0] = EdgeWeight(row[col], t);
}

// Adds one channel's samples of a batch to the pixels' brightness, and drops
// the weight of a sample below one grey level (which carries no information
// worth a weight). Each pixel on its own, so the loop vectorises.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void AddChannel(const double* __restrict y, int count, double* __restrict brightness, double* __restrict w) {
  for (int p = 0; p < count; ++p) {
    brightness[p] += y[p];
    w[p] = std::fabs(y[p]) < 1.0 ? 0.0 : w[p];
  }
}

// Four pixels side by side, one per lane: every lane does exactly the scalar
// operations of its own pixel, in the same order.

// Accumulates G and h of the pixels [first, last) of a batch, with all K*K
// + K sums of a group of pixels kept in registers over the channels. Only
// for finite spectra. V is Lanes4 or double (the odd pixels at the end).
template <int K, typename V>
[[gnu::always_inline]] inline void NormalSumsLanes(int n, const double* s, const double* w, const double* const* y,
                                                   std::int64_t p0, int first, int last, double (*g)[kBatchPixels],
                                                   double (*h)[kBatchPixels]) {
  constexpr int kStep = sizeof(V) / sizeof(double);
  for (int p = first; p + kStep <= last; p += kStep) {
    V gs[K * K];
    V hs[K];
    for (auto& v : gs) v = V{} * 0.0;
    for (auto& v : hs) v = V{} * 0.0;
    // With every weight of the group 0 (the background, as a rule), each
    // term of G is +0 times a finite value and G stays the +0 it starts as.
    // A pixel whose G is 0 never reads its h (both solves fail at once, see
    // ActiveSetPasses::Solve), so neither needs its sums: the batch's tables
    // start at +0.
    decltype(V{} != 0.0) nonzero{};
    for (int c = 0; c < n; ++c) {
      V wv;
      std::memcpy(&wv, w + c * kBatchPixels + p, sizeof(V));
      nonzero = nonzero | (wv != 0.0);
    }
    bool weighted = false;
    if constexpr (kStep == 1) {
      weighted = nonzero;
    } else {
      for (int lane = 0; lane < kStep; ++lane) weighted = weighted || nonzero[lane] != 0;
    }
    if (!weighted) continue;
    for (int c = 0; c < n; ++c) {
      V wv;
      V yv;
      std::memcpy(&wv, w + c * kBatchPixels + p, sizeof(V));
      std::memcpy(&yv, y[c] + p0 + p, sizeof(V));
      const double* sc = s + c * K;
      for (int i = 0; i < K; ++i) {
        const V o = 0.0 + sc[i] * wv;
        for (int j = 0; j < K; ++j) gs[i * K + j] += o * sc[j];
        hs[i] += o * yv;
      }
    }
    for (int e = 0; e < K * K; ++e) std::memcpy(&g[e][p], &gs[e], sizeof(V));
    for (int i = 0; i < K; ++i) std::memcpy(&h[i][p], &hs[i], sizeof(V));
  }
}

template <int K>
[[gnu::always_inline]] inline void NormalSums(int n, const double* s, const double* w, const double* const* y,
                                              std::int64_t p0, int count, double (*g)[kBatchPixels],
                                              double (*h)[kBatchPixels]) {
  const int whole = count - count % 4;
  NormalSumsLanes<K, Lanes4>(n, s, w, y, p0, 0, whole, g, h);
  NormalSumsLanes<K, double>(n, s, w, y, p0, whole, count, g, h);
}

// Wider registers where the processor has them; the same operations either way.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void NormalSums2(int n, const double* s, const double* w, const double* const* y, std::int64_t p0, int count,
                 double (*g)[kBatchPixels], double (*h)[kBatchPixels]) {
  NormalSums<2>(n, s, w, y, p0, count, g, h);
}
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void NormalSums3(int n, const double* s, const double* w, const double* const* y, std::int64_t p0, int count,
                 double (*g)[kBatchPixels], double (*h)[kBatchPixels]) {
  NormalSums<3>(n, s, w, y, p0, count, g, h);
}
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void NormalSums4(int n, const double* s, const double* w, const double* const* y, std::int64_t p0, int count,
                 double (*g)[kBatchPixels], double (*h)[kBatchPixels]) {
  NormalSums<4>(n, s, w, y, p0, count, g, h);
}

// The spectra as the batch sums read them.
struct WeightedSpectra {
  WeightedSpectra(int channels, int components, const PlaneSet& table) : n(channels), k(components), spectra(table) {
    flat.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    for (int c = 0; c < n; ++c) {
      for (int i = 0; i < k; ++i) {
        finite = finite && std::isfinite(spectra[c][i]);
        flat[static_cast<std::size_t>(c * k + i)] = spectra[c][i];
      }
    }
  }

  int n = 0;
  int k = 0;
  const PlaneSet& spectra;
  bool finite = true;
  std::vector<double> flat;  // row by row (s[c * K + i]) for the lane kernels
};

// G and h of a batch as whole rows, for what the lane kernels do not take:
// one component, or spectra not all finite.
//
// The straightforward product O = A^T D with the diagonal D sums, for each
// entry, one term s * w and n-1 terms s' * 0. With every spectrum value
// finite those are zeros, and a sum from +0 of zeros and one term t is
// exactly 0 + t (only -0 turns into +0). A spectrum value that is infinite or
// not a number makes its zero terms NaN; then the full sum is formed as it
// stands.
void RowNormalSums(const WeightedSpectra& s, const PlaneSet& channels, const double* w, std::int64_t p0, int count,
                   double (*g)[kBatchPixels], double (*h)[kBatchPixels]) {
  alignas(64) double o[kBatchPixels];
  const int n = s.n;
  const int k = s.k;
  for (int i = 0; i < k; ++i) {
    for (int c = 0; c < n; ++c) {
      const double sci = s.spectra[c][i];
      const double* wc = w + c * kBatchPixels;
      if (s.finite) {
        for (int p = 0; p < count; ++p) o[p] = 0.0 + sci * wc[p];
      } else {
        for (int p = 0; p < count; ++p) {
          double sum = 0.0;
          for (int m = 0; m < n; ++m) sum += m == c ? sci * wc[p] : s.spectra[m][i] * 0.0;
          o[p] = sum;
        }
      }
      for (int j = 0; j < k; ++j) {
        const double a = s.spectra[c][j];
        double* gij = g[i * k + j];
        for (int p = 0; p < count; ++p) gij[p] += o[p] * a;
      }
      const double* y = channels[c] + p0;
      double* hi = h[i];
      for (int p = 0; p < count; ++p) hi[p] += o[p] * y[p];
    }
  }
}

// G (K*K rows), h (K rows) and brightness of a batch, column p for pixel p.
struct BatchTables {
  alignas(64) double g[kMaxComponents * kMaxComponents][kBatchPixels];
  alignas(64) double h[kMaxComponents][kBatchPixels];
  alignas(64) double brightness[kBatchPixels];
};

// Fills t for the count pixels from p0 from their raw weights w (row c,
// stride kBatch, for channel c; samples below one grey level are dropped
// from w here).
void FormBatch(const WeightedSpectra& s, const PlaneSet& channels, std::int64_t p0, int count, double* w,
               BatchTables& t) {
  std::fill_n(&t.g[0][0], kMaxComponents * kMaxComponents * kBatchPixels, 0.0);
  std::fill_n(&t.h[0][0], kMaxComponents * kBatchPixels, 0.0);
  std::fill_n(t.brightness, kBatchPixels, 0.0);
  for (int c = 0; c < s.n; ++c) AddChannel(channels[c] + p0, count, t.brightness, w + c * kBatchPixels);
  if (!(s.finite && s.k >= 2)) {
    RowNormalSums(s, channels, w, p0, count, t.g, t.h);
    return;
  }
  using Sums = void (*)(int, const double*, const double*, const double* const*, std::int64_t, int,
                        double(*)[kBatchPixels], double(*)[kBatchPixels]);
  const Sums sums = s.k == 2 ? NormalSums2 : s.k == 3 ? NormalSums3 : NormalSums4;
  sums(s.n, s.flat.data(), w, channels.Rows(), p0, count, t.g, t.h);
}

// The weighted passes over every pixel, a batch of pixels of one line at a
// time; fill(line, col0, count, w) writes the raw weights of the batch, row c
// of w (stride kBatch) for channel c.
template <typename Fill>
int SolveWeightedBatches(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& spectra,
                         PlaneSet& abundances, const Fill& fill, MessageSink& messages) {
  const int n = params.channels;
  const std::int64_t width = params.width;

  // Raw weights of a batch, one table per chunk, obtained before the pass so
  // that a shortage is reported before anything is written.
  const std::int64_t grain = std::max<std::int64_t>(1, kPixelGrain / std::max<std::int64_t>(width, 1));
  const int chunks = platform::ChunkCount(params.height, grain);
  std::vector<std::unique_ptr<double[]>> weightTables;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    weightTables.push_back(AllocZeroDoubles(static_cast<std::int64_t>(n) * kBatchPixels));
    if (weightTables.back() == nullptr) {
      messages.PrintOutOfMemory(kSolverMemoryError);
      return -1;
    }
  }
  const WeightedSpectra weighted(n, params.components, spectra);

  // Chunks of whole lines: a batch never straddles a line, so every pixel
  // sits in the same batch and group of four as in one pass over the image.
  const auto run = [&](std::int64_t firstLine, std::int64_t endLine, int chunk, ActiveSetPasses& part) {
    assert(static_cast<std::size_t>(chunk) < weightTables.size());
    double* w = weightTables[static_cast<std::size_t>(chunk)].get();
    BatchTables tables;
    int lastActive = params.components;
    for (std::int64_t line = firstLine; line < endLine; ++line) {
      for (std::int64_t col0 = 0; col0 < width; col0 += kBatchPixels) {
        const int count = static_cast<int>(std::min<std::int64_t>(kBatchPixels, width - col0));
        const std::int64_t p0 = line * width + col0;
        fill(line, col0, count, w);
        FormBatch(weighted, channels, p0, count, w, tables);
        lastActive = part.SolveBatch(tables.g, tables.h, tables.brightness, count, abundances.Rows(), p0);
      }
    }
    return lastActive;
  };
  const int lastActive = RunPassesInChunks(ActiveSetPasses(params.components), params.height, grain, run, messages);
  return lastActive == 0 ? -1 : 1;
}

}  // namespace

int UnmixWeighted(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                  MessageSink& messages) {
  // The weights are formed a batch at a time from the channel planes instead
  // of as planes of their own: the same values, without a cube-sized table.
  const double threshold = static_cast<double>(params.weightThreshold);
  const std::int64_t width = params.width;
  const std::int64_t height = params.height;
  const int n = params.channels;
  const auto fill = [&](std::int64_t line, std::int64_t col0, int count, double* w) {
    for (int c = 0; c < n; ++c)
      LineWeights(channels[c], width, height, threshold, line, col0, count, w + c * ActiveSetPasses::kBatch);
  };
  return SolveWeightedBatches(params, channels, spectra, abundances, fill, messages);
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
                             const PlaneSet& weights, PlaneSet& abundances, MessageSink& messages) {
  const std::int64_t width = params.width;
  const int n = params.channels;
  const auto fill = [&](std::int64_t line, std::int64_t col0, int count, double* w) {
    for (int c = 0; c < n; ++c) {
      std::copy_n(weights[c] + line * width + col0, count, w + c * ActiveSetPasses::kBatch);
    }
  };
  return SolveWeightedBatches(params, channels, spectra, abundances, fill, messages);
}

}  // namespace unmix
