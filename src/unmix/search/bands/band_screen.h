#pragma once

#include <cstdint>
#include <vector>

#include "unmix/core/unmix_params.h"
#include "unmix/search/bands/band_partition.h"

namespace unmix {

// The band-partition candidates in runs that differ only in the last inner
// boundary, in candidate order: the candidates of a run are `prefix` with
// bounds[k-1] = lastBegin ... lastEnd-1, numbered firstIndex on.
struct CandidateRun {
  BandPartition prefix;  // bounds[k-1] unset
  std::int64_t firstIndex = 0;
  int lastBegin = 0;
  int lastEnd = 0;
};
std::vector<CandidateRun> CandidateRuns(int components, int channels);

// Bounds every candidate's score without decomposing its matrix.
//
// Let X be the kept samples (C channels x m), F the float band-mean matrix a
// candidate builds (k x m), M the same means in exact arithmetic and u the
// unit roundoff (2^-24 float, 2^-53 double).
//  1. |F - M| <= (2^-24 + (w + 2) 2^-53) |means of |X||, so by Jensen
//     ||F - M||_F <= 2^-23 ||X||_F =: eR, and |smin(F) - smin(M)| <= eR (Weyl).
//  2. smin(M)^2 = lmin(H), H = B G B^T, G = X X^T, B the k x C averaging
//     matrix. G is summed in double over m terms in any order, so
//     |dG_pq| <= (m + 2) 2^-53 maxG by Cauchy-Schwarz (maxG the largest
//     diagonal entry). H's entries are sums of blocks of G, taken as four
//     corners of a table of sums over G's leading blocks. That table is
//     summed with every rounding error carried (error-free additions), then
//     rounded once: each corner is within u A (1 + 4 (C + 1)^3 u) of its
//     exact value, A the sum of |G|, and the three additions of four corners
//     add at most 9 u A, so a block errs by at most about 13 u A (16 u A is
//     used); with the block's own G errors and the division, each entry is
//     within dH = (m + 4) u maxG + 16 u A / wmin^2 of the exact one (wmin
//     the candidate's narrowest band).
//     For any vector x the Rayleigh quotient x'Hx / x'x >= lmin(H); computing
//     it from the computed H errs by at most k dH plus (k^2 + 4) k 2^-52 maxG
//     for the sums, doubled here for the division. x comes from a few steps
//     of inverse iteration started from the previous candidate's vector,
//     which only makes the bound tight: the bound holds for any x.
//  3. cv::SVD on float runs LAPACK's sgesdd: Householder QR of the m x k
//     matrix, then a k x k bidiagonal SVD. Its singular values are those of
//     F + E with ||E_j|| <= f_j ||F_j|| for each column j (QrErrorFactors in
//     the source): each reflector is exact for its column perturbed by about
//     3.3 m u of its norm (the sequential dot 2 m u, the norm in beta about
//     1.25 m u); column j meets j of them and its own beta, so f_j is about
//     (3.3 j + 0.5) m u, scaled by 5/4, against the cruder 8 m k u for every
//     column that left nothing to prune on large images. The 2^-12 in f_j
//     also covers OpenCV's own float Jacobi SVD (about 8 u ||F||_F per
//     rotation, 500 rotations) should it be built without LAPACK. Then
//     ||E||_F^2 <= sum (f_j ||F_j||)^2, ||F_j|| <= ||M_j|| + eR and
//     ||M_j||^2 = H_jj.
//     Along the vector x of 2., the QR's value is at most
//     ||(F + E) x|| / ||x|| <= ||M x|| / ||x|| + eR + sum_j |x_j| / ||x|| ||E_j||,
//     which is the smaller where x leans on the first columns (fewer
//     reflectors); the k x k decomposition's 2^-12 then counts once, against
//     ||F + E||_F. The smaller of the two forms is taken.
// The sum of the three, scaled up by 2^-40 for its own rounding, bounds the
// returned singular value from above. Needs finite samples.
class BandScreen {
 public:
  // values: channel ch of the m kept samples at values[ch * m ...]; C
  // channels, k bands. Throws std::bad_alloc when memory cannot be had.
  BandScreen(const double* values, std::int64_t m, int components, int channels);

  struct Bound {
    double upper = 0.0;   // >= the smallest singular value cv::SVD returns
    double likely = 0.0;  // below it unless the errors bounded above conspire
  };
  // visit(candidate, index, bound) for each candidate of the run, in order.
  // The bounds depend only on the run, not on which thread asks or when.
  template <typename Visit>
  void BoundRun(const CandidateRun& run, Visit&& visit) const {
    BandPartition candidate = run.prefix;
    double x[kMaxComponents];
    for (int last = run.lastBegin; last < run.lastEnd; ++last) {
      candidate.bounds[k_ - 1] = last;
      const Bound bound = BoundOne(candidate, x, last == run.lastBegin);
      visit(candidate, run.firstIndex + (last - run.lastBegin), bound);
    }
  }

 private:
  // x: the previous candidate's vector, unless `fresh`; left at this one's.
  Bound BoundOne(const BandPartition& candidate, double* x, bool fresh) const;
  // H's entries, the mean of G over each pair of bands; returns the trace.
  double BandGram(const BandPartition& candidate, double (&h)[kMaxComponents][kMaxComponents], int& narrowest) const;
  // The sum of G over channels [p0, p1) x [q0, q1).
  double Block(int p0, int p1, int q0, int q1) const;

  int k_;
  int c_;
  std::vector<double> corners_;  // (C + 1)^2: sums of G over [0, p) x [0, q)
  double maxG_ = 0.0;
  double eR_ = 0.0;
  double gramError_ = 0.0;                  // the part of dH from G's own sums
  double cornerError_ = 0.0;                // the part of dH from the corners, times wmin^2
  double sumError_ = 0.0;                   // the quadratic form's own rounding
  double svdFactors_[kMaxComponents] = {};  // the QR's error per column
  double qrFactors_[kMaxComponents] = {};   // the same without the k x k decomposition's part
};

}  // namespace unmix
