#include "unmix/search/bands/tall_svd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "platform/target_clones.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bands/lapack_float.h"

extern "C" void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
                        const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork,
                        int* info, std::size_t jobzLength);

namespace unmix {
namespace {

constexpr int kLanes = TallSvd::kLanes;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int LaneMask __attribute__((vector_size(kLanes * sizeof(int))));

using lapack_float::kNormBig;
using lapack_float::kNormSmall;
using lapack_float::kPlainHigh;
using lapack_float::kPlainLow;
using lapack_float::kSafeMin;
using lapack_float::Pythagoras;

typedef unsigned LaneBits __attribute__((vector_size(kLanes * sizeof(unsigned))));

// A column's sum of squares in row order, with what tells whether snrm2
// would sum them plainly: the largest magnitude's bits (a value that is not
// a number lies above every number) and the smallest magnitude's bits less
// one (zeros wrap round to the top, and snrm2 passes them over anyway).
struct Squares {
  Lanes sum = Lanes{} * 0.0f;
  LaneBits highest = LaneBits{} * 0u;
  LaneBits lowest = LaneBits{} * 0u + ~0u;
};

[[gnu::always_inline]] inline void AddSquare(const Lanes& x, Squares& squares) {
  LaneBits bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7fffffffu;
  squares.highest = bits > squares.highest ? bits : squares.highest;
  const LaneBits less = bits - 1u;
  squares.lowest = less < squares.lowest ? less : squares.lowest;
  // Where a value left the plain path the lane is dropped, whatever it sums.
  squares.sum += x * x;
}

// The lanes holding a value snrm2 would not sum plainly: one neither 0 nor
// between its bounds.
[[gnu::always_inline]] inline void MarkOdd(const Squares& squares, LaneMask& odd) {
  unsigned small;
  unsigned big;
  std::memcpy(&small, &kNormSmall, sizeof small);
  std::memcpy(&big, &kNormBig, sizeof big);
  odd = reinterpret_cast<LaneMask>((squares.highest > big) | (squares.lowest < small - 1u));
}

// Lane l of out[j] = source[l][j], and with `norm` the sum of squares of
// rows 1 ... m-1 in row order (the first reflector's snrm2, for rows whose
// values all lie where it sums squares plainly). Eight by eight columns are
// transposed in registers.
UNMIX_TARGET_CLONES("avx2", "default")
void Interleave(const float* const* source, int m, Lanes* out, bool norm, Lanes& sum) {
  static_assert(kLanes == 8);
  // The eight rows' pointers and blocks held in registers: a loop over
  // them went through the stack.
  const float* const s0 = source[0];
  const float* const s1 = source[1];
  const float* const s2 = source[2];
  const float* const s3 = source[3];
  const float* const s4 = source[4];
  const float* const s5 = source[5];
  const float* const s6 = source[6];
  const float* const s7 = source[7];
  int j = 0;
  for (; j + kLanes <= m; j += kLanes) {
    Lanes r[kLanes];
    std::memcpy(&r[0], s0 + j, sizeof(Lanes));
    std::memcpy(&r[1], s1 + j, sizeof(Lanes));
    std::memcpy(&r[2], s2 + j, sizeof(Lanes));
    std::memcpy(&r[3], s3 + j, sizeof(Lanes));
    std::memcpy(&r[4], s4 + j, sizeof(Lanes));
    std::memcpy(&r[5], s5 + j, sizeof(Lanes));
    std::memcpy(&r[6], s6 + j, sizeof(Lanes));
    std::memcpy(&r[7], s7 + j, sizeof(Lanes));
    Lanes t[kLanes];
    for (int l = 0; l < kLanes; l += 2) {
      t[l] = __builtin_shufflevector(r[l], r[l + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[l + 1] = __builtin_shufflevector(r[l], r[l + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Lanes u[kLanes];
    for (int h = 0; h < kLanes; h += 4) {
      u[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[h + 1] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    Lanes rows[kLanes];
    for (int q = 0; q < 4; ++q) {
      rows[q] = __builtin_shufflevector(u[q], u[q + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      rows[q + 4] = __builtin_shufflevector(u[q], u[q + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
    for (int q = 0; q < kLanes; ++q) out[j + q] = rows[q];
    if (norm) {
      // Row 0 is the reflector's alpha, not part of the sum.
      if (j != 0) sum += rows[0] * rows[0];
      for (int q = 1; q < kLanes; ++q) sum += rows[q] * rows[q];
    }
  }
  for (; j < m; ++j) {
    Lanes v;
    for (int l = 0; l < kLanes; ++l) v[l] = source[l][j];
    out[j] = v;
    if (norm && j > 0) sum += v * v;
  }
}

// Column I of the reduction of ReduceLanes below, then the later ones. The
// column count is fixed at compile time, so that the products and the
// updates of the later columns stay in registers.
template <int K, int I>
[[gnu::always_inline]] inline void ReduceColumn(int m, float* data, bool* regular, const Lanes& sum,
                                                const LaneMask& odd, float (&beta)[kMaxComponents][kLanes]) {
  const Lanes zero = Lanes{} * 0.0f;
  const Lanes one = zero + 1.0f;
  const auto at = [&](int c, int row) -> Lanes* { return reinterpret_cast<Lanes*>(data) + std::int64_t{c} * m + row; };
  // slarfg, lane by lane.
  Lanes scale = one;
  Lanes minusTau = zero;
  const Lanes alphas = *at(I, I);
  for (int l = 0; l < kLanes; ++l) {
    const float alpha = alphas[l];
    const float norm = std::sqrt(sum[l]);
    float b = alpha;
    if (odd[l] != 0 || norm == 0.0f) {
      regular[l] = false;
    } else {
      b = -std::copysign(Pythagoras(alpha, norm), alpha);
      if (std::fabs(b) < kSafeMin) regular[l] = false;
      const float tau = (b - alpha) / b;
      scale[l] = 1.0f / (alpha - b);
      minusTau[l] = -tau;
    }
    beta[I][l] = b;
  }
  if constexpr (I + 1 < K) {
    // sscal of the reflector and the sgemv of the remaining columns; the
    // reflector's first entry is 1.
    Lanes dot[K];
    for (int j = I + 1; j < K; ++j) dot[j] = zero + *at(j, I) * one;
    for (int row = I + 1; row < m; ++row) {
      const Lanes v = *at(I, row) * scale;
      for (int j = I + 1; j < K; ++j) dot[j] += *at(j, row) * v;
    }
    // slarf trims trailing zeros of the reflector and zero columns; those
    // lanes leave the common path.
    const Lanes last = *at(I, m - 1) * scale;
    const Lanes corner = *at(K - 1, I);
    const Lanes bottom = *at(K - 1, m - 1);
    for (int l = 0; l < kLanes; ++l) {
      if (last[l] == 0.0f || (corner[l] == 0.0f && bottom[l] == 0.0f)) regular[l] = false;
    }
    // sger (a column whose product is 0 is skipped there), and the next
    // column's snrm2 below its first row.
    Lanes t[K];
    for (int j = I + 1; j < K; ++j) {
      const Lanes w = zero + one * dot[j];
      for (int l = 0; l < kLanes; ++l) {
        if (w[l] == 0.0f) regular[l] = false;
      }
      t[j] = minusTau * w;
      *at(j, I) = *at(j, I) + one * t[j];
    }
    {
      const Lanes v = *at(I, I + 1) * scale;
      for (int j = I + 1; j < K; ++j) *at(j, I + 1) = *at(j, I + 1) + v * t[j];
    }
    Squares next;
    for (int row = I + 2; row < m; ++row) {
      const Lanes v = *at(I, row) * scale;
      for (int j = I + 1; j < K; ++j) *at(j, row) = *at(j, row) + v * t[j];
      AddSquare(*at(I + 1, row), next);
    }
    LaneMask nextOdd;
    MarkOdd(next, nextOdd);
    ReduceColumn<K, I + 1>(m, data, regular, next.sum, nextOdd, beta);
  }
}

// Householder QR of kLanes tall m x k matrices side by side (column c of
// matrix l at data[(c * m + r) * kLanes + l]), each lane in exactly the
// order of the reference sgeqr2 (slarfg with snrm2 and sscal, slarf with
// sgemv and sger). sum holds the first column's snrm2 sum (rows 1 ... m-1),
// which the caller took only from lanes it found on the plain path. Writes each lane's k x k triangle, column-major, to
// r; clears regular[l] for a lane that left the common path. Two passes a column: the reflector's products with the
// later columns, then their update together with the next column's sum of squares. The scaled reflector is never
// stored: each pass multiplies again, to the same values.
UNMIX_TARGET_CLONES("avx2", "default")
void ReduceLanes(int k, int m, float* data, float* r, bool* regular, const Lanes& sum) {
  float beta[kMaxComponents][kLanes] = {};
  const LaneMask odd = LaneMask{} * 0;
  switch (k) {
    case 2: ReduceColumn<2, 0>(m, data, regular, sum, odd, beta); break;
    case 3: ReduceColumn<3, 0>(m, data, regular, sum, odd, beta); break;
    default: ReduceColumn<4, 0>(m, data, regular, sum, odd, beta); break;
  }
  const auto at = [&](int c, int row) -> Lanes* { return reinterpret_cast<Lanes*>(data) + std::int64_t{c} * m + row; };
  for (int l = 0; l < kLanes; ++l) {
    float* tri = r + l * k * k;
    for (int b = 0; b < k; ++b) {
      for (int a = 0; a < k; ++a) tri[b * k + a] = a < b ? (*at(b, a))[l] : a == b ? beta[a][l] : 0.0f;
    }
  }
}

// Singular values of a k x k matrix (column-major) by sgesdd, smallest last.
bool SmallSingular(int k, float* a, float* values) {
  const char jobz = 'N';
  int info = 0;
  // Far more than the 3k + max(k, 7k) floats sgesdd needs for k <= 4; at
  // this size it works unblocked whatever it is given.
  float work[256];
  int lwork = 256;
  int iwork[8 * kMaxComponents];
  float dummy = 0.0f;
  const int one = 1;
  sgesdd_(&jobz, &k, &k, a, &k, values, &dummy, &one, &dummy, &one, work, &lwork, iwork, &info, 1);
  return info == 0;
}

// Deterministic probe matrices: mixtures of a few smooth rows, so that the
// smallest singular value is small, as in real band means.
void ProbeRows(int k, int m, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(k * m));
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(k);
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int c = 0; c < m; ++c) {
    const float a = next();
    const float b = next();
    for (int r = 0; r < k; ++r) {
      out[static_cast<std::size_t>(r * m + c)] =
          std::sqrt(0.05f + a * (1.0f + 0.1f * static_cast<float>(r)) + b * (0.5f - 0.05f * static_cast<float>(r)) +
                    0.001f * next());
    }
  }
}

}  // namespace

UNMIX_TARGET_CLONES("avx2", "default") RowRange RangeOf(const float* row, std::int64_t count) {
  const Lanes zero = Lanes{} * 0.0f;
  Lanes largest = zero;
  Lanes smallest = zero + std::numeric_limits<float>::infinity();
  LaneMask notFinite = LaneMask{} * 0;
  std::int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Lanes v;
    std::memcpy(&v, row + j, sizeof v);
    const Lanes a = v < zero ? -v : v;
    notFinite |= ~(a <= std::numeric_limits<float>::max());
    largest = a > largest ? a : largest;
    smallest = a != zero && a < smallest ? a : smallest;
  }
  RowRange range;
  bool finite = true;
  for (int l = 0; l < kLanes; ++l) {
    finite = finite && notFinite[l] == 0;
    range.largest = std::max(range.largest, largest[l]);
    range.smallestNonZero = std::min(range.smallestNonZero, smallest[l]);
  }
  for (; j < count; ++j) {
    const float a = std::fabs(row[j]);
    finite = finite && a <= std::numeric_limits<float>::max();
    range.largest = std::max(range.largest, a);
    if (a != 0.0f) range.smallestNonZero = std::min(range.smallestNonZero, a);
  }
  if (!finite) range.largest = std::numeric_limits<float>::infinity();
  return range;
}

RowRange Merge(const RowRange& a, const RowRange& b) {
  return {std::max(a.largest, b.largest), std::min(a.smallestNonZero, b.smallestNonZero)};
}

TallSvd::TallSvd(int rows, int columns, Unchecked)
    : rows_(rows), columns_(columns), replica_(columns >= kMinColumns && rows >= 2 && rows <= kMaxComponents) {
  // Room to start the lanes on a vector boundary.
  if (replica_)
    lanes_ = LargeArray<float>(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns) * kLanes + kLanes);
}

float* TallSvd::LaneData() {
  const auto address = reinterpret_cast<std::uintptr_t>(lanes_.data());
  const std::uintptr_t bytes = kLanes * sizeof(float);
  return lanes_.data() + (bytes - address % bytes) % bytes / sizeof(float);
}

TallSvd::TallSvd(int rows, int columns) : TallSvd(rows, columns, Unchecked{}) {
  if (replica_ && !ReplicaMatchesLibrary()) {
    replica_ = false;
    lanes_ = LargeArray<float>();
  }
}

float TallSvd::Library(const float* const* rowsOfOne) {
  cv::Mat matrix(rows_, columns_, CV_32F);
  const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(columns_);
  for (int r = 0; r < rows_; ++r) std::memcpy(matrix.ptr<float>(r), rowsOfOne[r], bytes);
  cv::Mat singular;
  cv::SVD::compute(matrix, singular, cv::SVD::NO_UV);
  return singular.at<float>(rows_ - 1);
}

void TallSvd::SmallestSingular(const float* const* rows, int count, float* smallest, const RowRange* ranges) {
  if (!replica_) {
    for (int l = 0; l < count; ++l) smallest[l] = Library(rows + l * rows_);
    return;
  }
  const int k = rows_;
  const std::int64_t m = columns_;
  // Empty lanes repeat the first matrix.
  const auto source = [&](int l) { return l < count ? l : 0; };
  bool regular[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    RowRange whole;
    RowRange first;
    for (int c = 0; c < k; ++c) {
      const int at = source(l) * k + c;
      const RowRange range = ranges != nullptr ? ranges[at] : RangeOf(rows[at], m);
      if (c == 0) first = range;
      whole = Merge(whole, range);
    }
    // LAPACK rescales a matrix outside these bounds first; the first sum of
    // squares below is plain only where snrm2's is.
    regular[l] = whole.largest >= kPlainLow && whole.largest <= kPlainHigh && first.smallestNonZero >= kNormSmall;
  }
  Lanes sum = Lanes{} * 0.0f;
  for (int c = 0; c < k; ++c) {
    const float* lanes[kLanes];
    for (int l = 0; l < kLanes; ++l) lanes[l] = rows[source(l) * k + c];
    Interleave(lanes, static_cast<int>(m), reinterpret_cast<Lanes*>(LaneData()) + c * m, c == 0, sum);
  }
  float triangles[kLanes * kMaxComponents * kMaxComponents];
  ReduceLanes(k, static_cast<int>(m), LaneData(), triangles, regular, sum);
  for (int l = 0; l < count; ++l) {
    float* tri = triangles + l * k * k;
    float norm = 0.0f;
    for (int e = 0; e < k * k; ++e) norm = std::max(norm, std::fabs(tri[e]));
    float values[kMaxComponents];
    if (regular[l] && norm >= kPlainLow && norm <= kPlainHigh && SmallSingular(k, tri, values)) {
      smallest[l] = values[k - 1];
    } else {
      smallest[l] = Library(rows + l * k);
      ++fallbacks_;
    }
  }
}

bool TallSvd::ReplicaMatchesLibrary() {
  static const bool matches = [] {
    for (int k = 2; k <= kMaxComponents; ++k) {
      for (const int m : {kMinColumns + 45, 1000}) {
        std::vector<float> probe;
        ProbeRows(k, m, probe);
        TallSvd replica(k, m, Unchecked{});
        std::vector<const float*> rows;
        for (int r = 0; r < k; ++r) rows.push_back(&probe[static_cast<std::size_t>(r * m)]);
        float value = 0.0f;
        replica.SmallestSingular(rows.data(), 1, &value);
        const float library = replica.Library(rows.data());
        if (replica.Fallbacks() != 0 || std::memcmp(&value, &library, sizeof(float)) != 0) return false;
      }
    }
    return true;
  }();
  return matches;
}

}  // namespace unmix
