#include "unmix/solvers/active_set.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/parallel.h"
#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {
namespace {

using Matrix = std::array<std::array<double, kMaxComponents>, kMaxComponents>;
using Vector = std::array<double, kMaxComponents>;

// The components of `mask` in ascending order; returns their count.
int ActiveColumns(int k, unsigned mask, std::array<int, kMaxComponents>& columns) {
  int m = 0;
  for (int comp = 0; comp < k; ++comp) {
    if ((mask >> comp) & 1u) columns[static_cast<std::size_t>(m++)] = comp;
  }
  return m;
}

using Lanes4 = ActiveSetPasses::Lanes4;
typedef long long Mask4 __attribute__((vector_size(32)));

// All K active, four pixels in the lanes: DecomposeLU, the lower and the upper
// solve exactly as for one pixel. Sets settled[lane] when that pixel's pass
// prints nothing and drops nothing, with its z and x. With fixed factors
// (already in every lane) `a` is not read.
using LaneMatrix = ActiveSetPasses::LaneMatrix;
using LaneVector = Lanes4[kMaxComponents];

template <int K>
[[gnu::always_inline]] inline void FirstPassFour(const LaneMatrix& a, const LaneMatrix* fixedL,
                                                 const LaneMatrix* fixedU, const LaneVector& b, LaneVector& z,
                                                 LaneVector& x, bool (&settled)[4]) {
  LaneMatrix decomposedL;
  LaneMatrix decomposedU;
  if (fixedL == nullptr) DecomposeLU(K, a, decomposedL, decomposedU);
  const LaneMatrix& l = fixedL != nullptr ? *fixedL : decomposedL;
  const LaneMatrix& u = fixedU != nullptr ? *fixedU : decomposedU;
  Mask4 usable = Mask4{} - 1;
  AndDiagonalUsable(K, l, usable);
  AndDiagonalUsable(K, u, usable);
  ForwardSubstitute(K, l, b, z);
  BackSubstitute(K, u, z, x);
  Mask4 kept = usable;
  for (int i = 0; i < K; ++i) kept &= ~(x[i] < 0.0);
  for (int lane = 0; lane < 4; ++lane) settled[lane] = kept[lane] != 0;
}

// Each count in wider registers where the processor has them (whole vector
// instructions, and registers enough for the 4 x 4 factors); the same
// operations either way.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void FirstPassFour2(const LaneMatrix& a, const LaneMatrix* fixedL, const LaneMatrix* fixedU, const LaneVector& b,
                    LaneVector& z, LaneVector& x, bool (&settled)[4]) {
  FirstPassFour<2>(a, fixedL, fixedU, b, z, x, settled);
}
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void FirstPassFour3(const LaneMatrix& a, const LaneMatrix* fixedL, const LaneMatrix* fixedU, const LaneVector& b,
                    LaneVector& z, LaneVector& x, bool (&settled)[4]) {
  FirstPassFour<3>(a, fixedL, fixedU, b, z, x, settled);
}
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void FirstPassFour4(const LaneMatrix& a, const LaneMatrix* fixedL, const LaneMatrix* fixedU, const LaneVector& b,
                    LaneVector& z, LaneVector& x, bool (&settled)[4]) {
  FirstPassFour<4>(a, fixedL, fixedU, b, z, x, settled);
}

}  // namespace

void ActiveSetPasses::FixNormalMatrix(const double* g) {
  std::array<int, kMaxComponents> columns{};
  for (unsigned mask = 1; mask < (1u << k_); ++mask) {
    const int m = ActiveColumns(k_, mask, columns);
    for (int r = 0; r < m; ++r) {
      for (int s = 0; s < m; ++s)
        g_[r][s] = g[columns[static_cast<std::size_t>(r)] * k_ + columns[static_cast<std::size_t>(s)]];
    }
    DecomposeLU(m, g_, fixedL_[mask], fixedU_[mask]);
  }
  const unsigned all = (1u << k_) - 1u;
  for (int i = 0; i < k_; ++i) {
    for (int j = 0; j < k_; ++j) {
      const double lv = fixedL_[all][i][j];
      const double uv = fixedU_[all][i][j];
      fixedLanesL_[i][j] = Lanes4{lv, lv, lv, lv};
      fixedLanesU_[i][j] = Lanes4{uv, uv, uv, uv};
    }
  }
  fixed_ = true;
}

// As SolveFactored of linear_algebra.h: a failed lower solve prints its
// message and zeroes the K solution values, the upper solve runs on whatever
// z holds, and a failed one prints and zeroes again.
void ActiveSetPasses::SolveFactored(int m, const Matrix& l, const Matrix& u, const Vector& b) {
  const unsigned used = (1u << m) - 1u;
  bool lowerFailed = false;
  if (DiagonalUsable(m, l)) {
    ForwardSubstitute(m, l, b, z_);
    zWritten_ |= used;
  } else {
    messages_.Add(kLuErrorY);
    for (int i = 0; i < k_; ++i) x_[i] = 0.0;
    lowerFailed = true;
  }
  if (DiagonalUsable(m, u)) {
    if (lowerFailed && (used & ~zWritten_) != 0u) readEarlier_ = true;
    BackSubstitute(m, u, z_, x_);
  } else {
    messages_.Add(kLuErrorX);
    for (int i = 0; i < k_; ++i) x_[i] = 0.0;
  }
}

// A pixel with no weighted channel has G = 0: the first pivot is 0, so L's
// is 0/0 and both solves fail before they read or write z (or h); x is
// zeroed, nothing is negative and the first pass is the last. Common enough
// (the whole background of an image) to skip the factorisation that shows it.
int ActiveSetPasses::SolveUnweighted(double* out) {
  messages_.Add(kLuErrorY);
  messages_.Add(kLuErrorX);
  for (int i = 0; i < k_; ++i) {
    x_[static_cast<std::size_t>(i)] = 0.0;
    out[i] = 0.0;
  }
  return k_;
}

int ActiveSetPasses::Solve(const double* g, const double* h, double brightness, double* out) {
  if (!fixed_ && std::all_of(g, g + k_ * k_, [](double v) { return v == 0.0; })) return SolveUnweighted(out);
  std::array<int, kMaxComponents> columns{};
  unsigned mask = (1u << k_) - 1u;
  int m = 0;
  while (true) {
    m = ActiveColumns(k_, mask, columns);
    if (m == 0) break;
    for (int r = 0; r < m; ++r) h_[r] = h[columns[static_cast<std::size_t>(r)]];
    if (fixed_) {
      SolveFactored(m, fixedL_[mask], fixedU_[mask], h_);
    } else {
      for (int r = 0; r < m; ++r) {
        const double* row = g + columns[static_cast<std::size_t>(r)] * k_;
        for (int s = 0; s < m; ++s) g_[r][s] = row[columns[static_cast<std::size_t>(s)]];
      }
      DecomposeLU(m, g_, l_, u_);
      SolveFactored(m, l_, u_, h_);
    }
    // Strictly smaller: the first of equal minima is dropped, and 0 never is.
    double lowest = 0.0;
    int marked = -1;
    for (int r = 0; r < m; ++r) {
      if (x_[r] < lowest) {
        lowest = x_[r];
        marked = columns[static_cast<std::size_t>(r)];
      }
    }
    if (marked < 0) break;
    mask &= ~(1u << marked);
  }

  const bool dark = !(brightness >= 1e-9);
  int r = 0;
  for (int comp = 0; comp < k_; ++comp) {
    double value = 0.0;
    if ((mask >> comp) & 1u) value = x_[r++];
    out[comp] = dark ? 0.0 : value;
  }
  return m;
}

}  // namespace unmix

namespace unmix {

int ActiveSetPasses::SolveFour(const double (*g)[kBatch], const double (*h)[kBatch], int p, const double* brightness,
                               double* out) {
  // With fixed factors the pixels' own G is neither given nor read.
  LaneMatrix a;
  if (!fixed_) {
    for (auto& row : a)
      for (Lanes4& lanes : row) lanes = Lanes4{};
  }
  // Only their first K entries are written and read: no fill (a fill of all
  // of them cost as much as the first pass's own arithmetic).
  LaneVector b;
  LaneVector z;
  LaneVector x;
  bool settled[4] = {false, false, false, false};
  for (int i = 0; i < k_; ++i) {
    std::memcpy(&b[i], &h[i][p], sizeof(Lanes4));
    for (int j = 0; j < k_ && g != nullptr; ++j) std::memcpy(&a[i][j], &g[i * k_ + j][p], sizeof(Lanes4));
  }
  const LaneMatrix* fl = fixed_ ? &fixedLanesL_ : nullptr;
  const LaneMatrix* fu = fixed_ ? &fixedLanesU_ : nullptr;
  switch (k_) {
    case 2: FirstPassFour2(a, fl, fu, b, z, x, settled); break;
    case 3: FirstPassFour3(a, fl, fu, b, z, x, settled); break;
    case 4: FirstPassFour4(a, fl, fu, b, z, x, settled); break;
    default: break;  // one component: every pixel through Solve
  }
  int last = 0;
  for (int lane = 0; lane < 4; ++lane) {
    double* o = out + lane * k_;
    if (settled[lane]) {
      for (int i = 0; i < k_; ++i) {
        z_[i] = z[i][lane];
        x_[i] = x[i][lane];
      }
      zWritten_ = (1u << k_) - 1u;
      const bool dark = !(brightness[p + lane] >= 1e-9);
      for (int i = 0; i < k_; ++i) o[i] = dark ? 0.0 : x_[i];
      last = k_;
      continue;
    }
    std::array<double, kMaxComponents * kMaxComponents> gp{};
    std::array<double, kMaxComponents> hp{};
    for (int i = 0; i < k_; ++i) hp[static_cast<std::size_t>(i)] = h[i][p + lane];
    for (int e = 0; e < k_ * k_ && g != nullptr; ++e) gp[static_cast<std::size_t>(e)] = g[e][p + lane];
    last = Solve(gp.data(), hp.data(), brightness[p + lane], o);
  }
  return last;
}

int ActiveSetPasses::SolveBatch(const double (*g)[kBatch], const double (*h)[kBatch], const double* brightness,
                                int count, double* const* planes, std::int64_t p0) {
  int last = k_;
  int p = 0;
  for (; p + 4 <= count; p += 4) {
    std::array<double, 4 * kMaxComponents> out{};
    // Four pixels of the background need no first pass side by side.
    bool unweighted = !fixed_;
    for (int e = 0; e < k_ * k_ && unweighted; ++e)
      unweighted = g[e][p] == 0.0 && g[e][p + 1] == 0.0 && g[e][p + 2] == 0.0 && g[e][p + 3] == 0.0;
    if (unweighted) {
      for (int lane = 0; lane < 4; ++lane) last = SolveUnweighted(out.data() + lane * k_);
    } else {
      last = SolveFour(g, h, p, brightness, out.data());
    }
    for (int lane = 0; lane < 4; ++lane) {
      for (int i = 0; i < k_; ++i) planes[i][p0 + p + lane] = out[static_cast<std::size_t>(lane * k_ + i)];
    }
  }
  for (; p < count; ++p) {
    std::array<double, kMaxComponents * kMaxComponents> gp{};
    std::array<double, kMaxComponents> hp{};
    std::array<double, kMaxComponents> out{};
    for (int e = 0; e < k_ * k_ && g != nullptr; ++e) gp[static_cast<std::size_t>(e)] = g[e][p];
    for (int i = 0; i < k_; ++i) hp[static_cast<std::size_t>(i)] = h[i][p];
    last = Solve(gp.data(), hp.data(), brightness[p], out.data());
    for (int i = 0; i < k_; ++i) planes[i][p0 + p] = out[static_cast<std::size_t>(i)];
  }
  return last;
}

void ActiveSetPasses::Restart(const ActiveSetPasses& previous) {
  z_ = previous.z_;
  x_ = previous.x_;
  zWritten_ = 0;
  readEarlier_ = false;
  messages_.Clear();
}

void ActiveSetPasses::CarryFrom(const ActiveSetPasses& previous) {
  for (int i = 0; i < k_; ++i) {
    if (((zWritten_ >> i) & 1u) == 0u) z_[i] = previous.z_[i];
  }
}

int RunPassesInChunks(const ActiveSetPasses& prototype, std::int64_t count, std::int64_t grain, const ChunkPass& pass,
                      MessageSink& messages) {
  struct Chunk {
    ActiveSetPasses passes;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    int last = 0;
  };
  std::vector<Chunk> chunks(static_cast<std::size_t>(platform::ChunkCount(count, grain)), Chunk{prototype});
  if (chunks.empty()) return prototype.components();
  platform::ParallelPass(count, grain, [&](std::int64_t begin, std::int64_t end, int index) {
    Chunk& chunk = chunks[static_cast<std::size_t>(index)];
    chunk.begin = begin;
    chunk.end = end;
    chunk.last = pass(begin, end, index, chunk.passes);
  });
  // Chunk 0 began where the single run begins; each later one is right once
  // the one before it is.
  for (std::size_t c = 1; c < chunks.size(); ++c) {
    Chunk& chunk = chunks[c];
    if (chunk.passes.ReadEarlierState()) {
      chunk.passes.Restart(chunks[c - 1].passes);
      chunk.last = pass(chunk.begin, chunk.end, static_cast<int>(c), chunk.passes);
    } else {
      chunk.passes.CarryFrom(chunks[c - 1].passes);
    }
  }
  for (Chunk& chunk : chunks) chunk.passes.messages().Print(messages);
  return chunks.back().last;
}

}  // namespace unmix
