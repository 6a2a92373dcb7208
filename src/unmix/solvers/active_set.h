#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "unmix/core/unmix_params.h"
#include "unmix/solvers/message_log.h"

namespace unmix {

// The passes shared by the two non-negative methods: fit the active
// components, drop the most negative one, fit again, at most K times a pixel.
//
// A pass over the active set S needs the normal matrix and right-hand side of
// S only. Their entries are sums over the channels whose terms depend on one
// pair of components, never on which others are active, so each is an entry
// of the full K x K matrix G and K-vector h of the pixel, picked out by S:
// the same operands summed in the same order give the same bits.
//
// The factorisation, the pivot test and the two triangular solves are the
// templates of linear_algebra.h, on small fixed arrays.
// Aligned to a cache line, as the copies of neighbouring chunks sit side by
// side and are written from different threads.
class alignas(64) ActiveSetPasses {
 public:
  // Number of pixels handled in one batch by the callers.
  static constexpr int kBatch = 256;
  // Four pixels side by side, and the factors of one active set for them.
  typedef double Lanes4 __attribute__((vector_size(32)));
  using LaneMatrix = Lanes4[kMaxComponents][kMaxComponents];

  explicit ActiveSetPasses(int k) : k_(k) {}
  int components() const { return k_; }

  // With a normal matrix that is the same for every pixel: factors it once
  // for each of the 2^K active sets, exactly as a pass would.
  void FixNormalMatrix(const double* g);

  // One pixel's passes from its full G (K x K row-major; ignored once fixed)
  // and h (K). Writes the K abundances to out: the solution for the
  // components still active, 0 for dropped ones, and 0 everywhere when the
  // brightness is below 1e-9 or NaN. The solve messages go to messages() in
  // order. Returns the number of components active at the end.
  int Solve(const double* g, const double* h, double brightness, double* out);

  // The same for the four pixels p ... p+3 of a batch, whose G and h are
  // columns of g[e][.] (null once fixed) and h[i][.]. The first pass, with
  // all K active, runs for the four at once; a pixel it settles (no failed
  // pivot, so no message, and no negative value) is finished with the state
  // that pass leaves, the others go through Solve in pixel order. Writes
  // out[lane * K + comp]; returns what Solve returns for the last pixel.
  int SolveFour(const double (*g)[kBatch], const double (*h)[kBatch], int p, const double* brightness, double* out);

  // Every pixel of a batch of count pixels in order: SolveFour for whole
  // groups of four, Solve for the rest. Pixel p's abundances go to
  // planes[comp][p0 + p]; returns what Solve returns for the last pixel.
  int SolveBatch(const double (*g)[kBatch], const double (*h)[kBatch], const double* brightness, int count,
                 double* const* planes, std::int64_t p0);

  MessageLog& messages() { return messages_; }

  // The only state one pixel hands to the next is z (see below). An object
  // that starts a chunk of pixels with z zero stands for the run of all
  // pixels up to there unless one of its pixels read a z value it had not
  // written itself: then ReadEarlierState() is true and the chunk must run
  // again after Restart(previous chunk's object). Otherwise CarryFrom(previous
  // chunk's object) fills in the values it never wrote, so it ends as the
  // single run would.
  bool ReadEarlierState() const { return readEarlier_; }
  void Restart(const ActiveSetPasses& previous);
  void CarryFrom(const ActiveSetPasses& previous);

 private:
  using Matrix = std::array<std::array<double, kMaxComponents>, kMaxComponents>;
  using Vector = std::array<double, kMaxComponents>;

  void SolveFactored(int m, const Matrix& l, const Matrix& u, const Vector& b);
  // Solve for a pixel whose G is 0.
  int SolveUnweighted(double* out);

  int k_ = 0;
  bool fixed_ = false;
  Matrix g_{}, l_{}, u_{};
  Vector h_{};
  // Kept from pixel to pixel like the solution vectors always were: a failed
  // lower solve leaves z as the previous solve left it, and the upper solve
  // then runs on that.
  Vector z_{}, x_{};
  unsigned zWritten_ = 0;  // bit i: z_[i] written since the start or Restart
  bool readEarlier_ = false;
  MessageLog messages_;
  std::array<Matrix, 1 << kMaxComponents> fixedL_{}, fixedU_{};
  // The full active set's fixed factors in every lane, for SolveFour.
  LaneMatrix fixedLanesL_{}, fixedLanesU_{};
};

// Runs pass(begin, end, chunk, passes) over [0, count) in the contiguous
// chunks of platform::ParallelPass (at least `grain` items each), every
// chunk with its own copy of `prototype`; pass returns what the last Solve of
// its range returned and may keep scratch per chunk index. Chunks that read
// the state of the pixels before them run again, in order, on the calling
// thread; then all messages are printed chunk by chunk. Pixels, messages and
// result come out as from one pass over [0, count). Returns pass's result
// for the last chunk, or the component count when count is 0. An exception
// of pass (std::bad_alloc from a message log) reaches the caller once every
// chunk has finished, and nothing is printed.
using ChunkPass = std::function<int(std::int64_t begin, std::int64_t end, int chunk, ActiveSetPasses& passes)>;
int RunPassesInChunks(const ActiveSetPasses& prototype, std::int64_t count, std::int64_t grain, const ChunkPass& pass,
                      MessageSink& messages);

}  // namespace unmix
