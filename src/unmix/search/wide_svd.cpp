#include "unmix/search/wide_svd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/search/bands/lapack_float.h"

extern "C" void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
                        const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork,
                        int* info, std::size_t jobzLength);

namespace unmix {
namespace {

constexpr int kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int LaneMask __attribute__((vector_size(kLanes * sizeof(int))));
// Lanes from and to memory at any float's alignment.
[[gnu::always_inline]] inline void Load(Lanes& v, const float* at) { std::memcpy(&v, at, sizeof v); }
[[gnu::always_inline]] inline void Store(float* at, const Lanes& v) { std::memcpy(at, &v, sizeof v); }
constexpr int kMaxBlocks = WideSvd::kMaxRows / kLanes;

// Column c of sample r in the lane blocks (see WideSvd::Place).
[[gnu::always_inline]] inline std::int64_t Place(std::int64_t n, std::int64_t r, int c) {
  return (c / kLanes) * n * kLanes + r * kLanes + c % kLanes;
}

// Column c's value of sample r is at the result's [r * kLanes].
[[gnu::always_inline]] inline const float* ColumnOf(const float* samples, std::int64_t n, int c) {
  return samples + Place(n, 0, c);
}
constexpr std::int64_t kParallelSamples = std::int64_t{1} << 18;

using lapack_float::kNormBig;
using lapack_float::kNormSmall;
using lapack_float::kPlainHigh;
using lapack_float::kPlainLow;
using lapack_float::kSafeMin;
using lapack_float::Pythagoras;

// A column's sum of squares in row order, and whether every value lay where
// snrm2 sums squares plainly (0, or between its bounds).
struct Squares {
  float sum = 0.0f;
  bool plain = true;
  void Add(float x) {
    const float a = std::fabs(x);
    plain = plain && (a == 0.0f || (a >= kNormSmall && a <= kNormBig));
    sum += x * x;
  }
};

// Lane block b of the sgemv products of reflector i with the later columns:
// each lane one column, summed over the rows in order from 0 + its row i
// times the reflector's 1.
// The lanes go in and out through memory: vectors by value do not pass
// between target clones.
UNMIX_TARGET_CLONES("avx2", "default")
void BlockProducts(const float* samples, std::int64_t n, int i, const float* scaled, int b, float* out) {
  const Lanes zero = Lanes{} * 0.0f;
  const Lanes one = zero + 1.0f;
  const float* block = samples + b * n * kLanes;
  Lanes x;
  Load(x, block + i * kLanes);
  Lanes dot = zero + x * one;
  for (std::int64_t r = i + 1; r < n; ++r) {
    Load(x, block + r * kLanes);
    dot += x * scaled[r];
  }
  Store(out, dot);
}

// Lane block b of the sger update (only the lanes of `later`), with the sum
// of squares of column `nextColumn` below its first row when it lies in it.
UNMIX_TARGET_CLONES("avx2", "default")
void BlockUpdate(float* samples, std::int64_t n, int i, const float* scaled, int b, const float* tIn,
                 const int* laterIn, int nextColumn, Squares* next) {
  const Lanes one = Lanes{} * 0.0f + 1.0f;
  Lanes t;
  Load(t, tIn);
  LaneMask later;
  std::memcpy(&later, laterIn, sizeof later);
  float* block = samples + b * n * kLanes;
  const float* following = ColumnOf(samples, n, nextColumn);
  Lanes x;
  Load(x, block + i * kLanes);
  Store(block + i * kLanes, later ? x + one * t : x);
  for (std::int64_t r = i + 1; r < n; ++r) {
    const float v = scaled[r];
    Load(x, block + r * kLanes);
    Store(block + r * kLanes, later ? x + v * t : x);
    // The value just stored when the next column lies in this block.
    if (next != nullptr && r > nextColumn) next->Add(following[r * kLanes]);
  }
}

// sgeqr2's reflector i applied to the later columns, in the reference BLAS's
// order: the sgemv products, then the sger update with the next column's sum
// of squares. The lane blocks are independent, so they go to the workers
// (the sums stay each lane's own). False where slarf or sger would leave the
// common path.
bool ApplyReflector(float* samples, std::int64_t n, int k, std::int64_t stride, int i, float scale, float minusTau,
                    std::vector<float>& scaled, Squares& next) {
  const int blocks = static_cast<int>(stride / kLanes);
  const int firstBlock = (i + 1) / kLanes;
  const std::int64_t count = blocks - firstBlock;
  // Waking the workers twice a column pays only over many samples.
  const std::int64_t grain = n >= kParallelSamples ? 1 : count;
  float dot[kMaxBlocks][kLanes];
  // The reflector below its first row, scaled as each product takes it,
  // once: the lane blocks' passes read it from here rather than each from
  // its own block.
  const float* reflector = ColumnOf(samples, n, i);
  for (std::int64_t r = i + 1; r < n; ++r) scaled[static_cast<std::size_t>(r)] = reflector[r * kLanes] * scale;
  platform::ParallelPass(count, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t b = first; b < last; ++b) {
      const int block = firstBlock + static_cast<int>(b);
      BlockProducts(samples, n, i, scaled.data(), block, dot[block]);
    }
  });
  // slarf trims trailing zeros of the reflector and zero columns.
  if (scaled[static_cast<std::size_t>(n - 1)] == 0.0f) return false;
  if (samples[Place(n, i, k - 1)] == 0.0f && samples[Place(n, n - 1, k - 1)] == 0.0f) return false;
  float t[kMaxBlocks][kLanes];
  int later[kMaxBlocks][kLanes];
  for (int b = firstBlock; b < blocks; ++b) {
    for (int l = 0; l < kLanes; ++l) {
      const int column = b * kLanes + l;
      const float w = 0.0f + 1.0f * dot[b][l];
      later[b][l] = column > i && column < k ? -1 : 0;
      // sger skips a column whose product is 0.
      if (later[b][l] != 0 && w == 0.0f) return false;
      t[b][l] = minusTau * w;
    }
  }
  const int nextColumn = i + 1;
  platform::ParallelPass(count, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t b = first; b < last; ++b) {
      const int block = firstBlock + static_cast<int>(b);
      BlockUpdate(samples, n, i, scaled.data(), block, t[block], later[block], nextColumn,
                  block == nextColumn / kLanes ? &next : nullptr);
    }
  });
  return true;
}

// Singular values of a k x k matrix (column-major) by sgesdd, descending.
bool SquareSingular(int k, float* a, float* values) {
  const char jobz = 'N';
  int info = 0;
  // More than the 3k + max(k, 7k) floats sgesdd needs; up to 128 rows it
  // works unblocked whatever it is given.
  std::vector<float> work(static_cast<std::size_t>(16 * k + 64));
  const int lwork = static_cast<int>(work.size());
  std::vector<int> iwork(static_cast<std::size_t>(8 * k));
  float dummy = 0.0f;
  const int one = 1;
  sgesdd_(&jobz, &k, &k, a, &k, values, &dummy, &one, &dummy, &one, work.data(), &lwork, iwork.data(), &info, 1);
  return info == 0;
}

// Deterministic probe matrices, k x m: square roots of mixtures of a few
// smooth spectra, as the root-scaled samples are.
std::vector<float> ProbeMatrix(int k, int m, std::uint32_t seed) {
  std::vector<float> out(static_cast<std::size_t>(k) * static_cast<std::size_t>(m));
  std::uint32_t state = seed;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int c = 0; c < m; ++c) {
    const float a = next();
    const float b = next();
    const float d = next();
    for (int r = 0; r < k; ++r) {
      const float x = static_cast<float>(r) / static_cast<float>(k);
      const float value = 0.02f + a * std::exp(-8.0f * (x - 0.3f) * (x - 0.3f)) +
                          b * std::exp(-8.0f * (x - 0.7f) * (x - 0.7f)) + 0.3f * d * x + 0.001f * next();
      out[static_cast<std::size_t>(r) * static_cast<std::size_t>(m) + static_cast<std::size_t>(c)] =
          std::sqrt(value) / 64.0f;
    }
  }
  return out;
}

bool ReplicaGivesLibrary(int k) {
  // Two small matrices: the probe runs once per channel count in a process,
  // and OpenCV's own decomposition of it costs what the replica saves on a
  // few thousand samples.
  for (const int m : {static_cast<int>(WideSvd::kMinColumns) + 45}) {
    for (const std::uint32_t seed : {7u, 99u}) {
      const std::vector<float> matrix = ProbeMatrix(k, m, seed + static_cast<std::uint32_t>(k));
      const std::int64_t stride = WideSvd::StrideFor(k);
      std::vector<float> rows(static_cast<std::size_t>(m * stride), 0.0f);
      for (int r = 0; r < k; ++r)
        for (int c = 0; c < m; ++c)
          rows[static_cast<std::size_t>(WideSvd::Place(m, c, r))] =
              matrix[static_cast<std::size_t>(r) * static_cast<std::size_t>(m) + static_cast<std::size_t>(c)];
      std::vector<float> replica(static_cast<std::size_t>(k));
      if (!WideSvd::SingularValues(rows.data(), m, k, stride, replica.data())) return false;
      const cv::Mat a(k, m, CV_32F, const_cast<float*>(matrix.data()));
      cv::Mat w;
      cv::SVD::compute(a, w, cv::SVD::NO_UV);
      if (w.rows != k || std::memcmp(w.ptr<float>(), replica.data(), sizeof(float) * static_cast<std::size_t>(k)) != 0)
        return false;
    }
  }
  return true;
}

}  // namespace

std::int64_t WideSvd::Place(std::int64_t n, std::int64_t j, int c) { return unmix::Place(n, j, c); }

std::int64_t WideSvd::StrideFor(int k) { return (std::int64_t{k} + kLanes - 1) / kLanes * kLanes; }

bool WideSvd::SingularValues(float* samples, std::int64_t n, int k, std::int64_t stride, float* values) {
  // sgesdd takes the QR first only for n >= 11 k / 6; OpenCV uses its own
  // method for small matrices.
  if (k < 1 || k > kMaxRows || n < kMinColumns || n < (11 * std::int64_t{k}) / 6 || stride != StrideFor(k) ||
      n > std::numeric_limits<int>::max())
    return false;
  float largest = 0.0f;
  for (int c = 0; c < k; ++c) {
    const float* column = ColumnOf(samples, n, c);
    for (std::int64_t r = 0; r < n; ++r) {
      const float a = std::fabs(column[r * kLanes]);
      // NaN fails too.
      if (!(a <= std::numeric_limits<float>::max())) return false;
      largest = std::max(largest, a);
    }
  }
  if (!(largest >= kPlainLow && largest <= kPlainHigh)) return false;

  Squares squares;
  for (std::int64_t r = 1; r < n; ++r) squares.Add(samples[Place(n, r, 0)]);
  std::array<float, kMaxRows> beta{};
  std::vector<float> scaled(static_cast<std::size_t>(n));
  for (int i = 0; i < k; ++i) {
    // slarfg on rows i ... n-1 of column i.
    if (!squares.plain) return false;
    const float alpha = samples[Place(n, i, i)];
    const float norm = std::sqrt(squares.sum);
    if (norm == 0.0f) return false;
    const float b = -std::copysign(Pythagoras(alpha, norm), alpha);
    if (std::fabs(b) < kSafeMin) return false;
    const float tau = (b - alpha) / b;
    const float scale = 1.0f / (alpha - b);
    beta[static_cast<std::size_t>(i)] = b;
    if (i + 1 == k) break;
    Squares next;
    if (!ApplyReflector(samples, n, k, stride, i, scale, -tau, scaled, next)) return false;
    squares = next;
  }
  std::vector<float> triangle(static_cast<std::size_t>(k) * static_cast<std::size_t>(k), 0.0f);
  float norm = 0.0f;
  for (int col = 0; col < k; ++col) {
    for (int r = 0; r <= col; ++r) {
      const float value = r == col ? beta[static_cast<std::size_t>(r)] : samples[Place(n, r, col)];
      triangle[static_cast<std::size_t>(col) * static_cast<std::size_t>(k) + static_cast<std::size_t>(r)] = value;
      norm = std::max(norm, std::fabs(value));
    }
  }
  if (!(norm >= kPlainLow && norm <= kPlainHigh)) return false;
  return SquareSingular(k, triangle.data(), values);
}

bool WideSvd::MatchesLibrary(int k) {
  if (k < 1 || k > kMaxRows) return false;
  static std::mutex lock;
  static std::array<int, kMaxRows + 1> known{};  // 0 unknown, 1 matches, 2 differs
  const std::lock_guard<std::mutex> hold(lock);
  int& state = known[static_cast<std::size_t>(k)];
  if (state == 0) state = ReplicaGivesLibrary(k) ? 1 : 2;
  return state == 1;
}

}  // namespace unmix
