#include "unmix/search/bands/band_screen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"

namespace unmix {
namespace {

// Values a worker sums at the least.
constexpr std::int64_t kGrainValues = std::int64_t{1} << 16;

// Powers of two the bounds use per candidate (exact, unlike a product that
// could underflow, and without a library call each).
constexpr double kTwoTo30 = 1073741824.0;
constexpr double kTwoTo40 = 1099511627776.0;

// a + b = sum + error exactly.
[[gnu::always_inline]] inline double TwoSum(double a, double b, double& error) {
  const double sum = a + b;
  const double bVirtual = sum - a;
  const double aVirtual = sum - bVirtual;
  error = (a - aVirtual) + (b - bVirtual);
  return sum;
}

// Channel products summed over the samples, G = X X^T, c x c. Any summation
// order keeps the bound. Tiles of two channels by four: each sample block's
// six loads serve eight products, in four lanes each; each tile is a
// worker's own.
constexpr int kTileRows = 2;
constexpr int kTileColumns = 4;
typedef double FourSums __attribute__((vector_size(4 * sizeof(double))));

// The eight sums of a tile held in named registers: arrays of them went
// through the stack.
UNMIX_TARGET_CLONES("avx2", "default")
void GramTile(const double* values, std::int64_t m, int c, int p0, int q0, double* gram) {
  const auto row = [&](int ch) {
    return values + static_cast<std::size_t>(std::min(ch, c - 1)) * static_cast<std::size_t>(m);
  };
  // Rows past the last channel repeat it; their sums are not stored.
  const double* a0 = row(p0);
  const double* a1 = row(p0 + 1);
  const double* b0 = row(q0);
  const double* b1 = row(q0 + 1);
  const double* b2 = row(q0 + 2);
  const double* b3 = row(q0 + 3);
  const FourSums zero = FourSums{} * 0.0;
  FourSums s00 = zero, s01 = zero, s02 = zero, s03 = zero, s10 = zero, s11 = zero, s12 = zero, s13 = zero;
  std::int64_t j = 0;
  for (; j + 4 <= m; j += 4) {
    FourSums x0, x1, y0, y1, y2, y3;
    std::memcpy(&x0, a0 + j, sizeof x0);
    std::memcpy(&x1, a1 + j, sizeof x1);
    std::memcpy(&y0, b0 + j, sizeof y0);
    std::memcpy(&y1, b1 + j, sizeof y1);
    std::memcpy(&y2, b2 + j, sizeof y2);
    std::memcpy(&y3, b3 + j, sizeof y3);
    s00 += x0 * y0;
    s01 += x0 * y1;
    s02 += x0 * y2;
    s03 += x0 * y3;
    s10 += x1 * y0;
    s11 += x1 * y1;
    s12 += x1 * y2;
    s13 += x1 * y3;
  }
  const FourSums* sums[kTileRows][kTileColumns] = {{&s00, &s01, &s02, &s03}, {&s10, &s11, &s12, &s13}};
  const double* as[kTileRows] = {a0, a1};
  const double* bs[kTileColumns] = {b0, b1, b2, b3};
  for (int pi = 0; pi < kTileRows; ++pi) {
    for (int qi = 0; qi < kTileColumns; ++qi) {
      const int p = p0 + pi;
      const int q = q0 + qi;
      if (p >= c || q >= c || p > q) continue;
      const FourSums& v = *sums[pi][qi];
      double sum = (v[0] + v[1]) + (v[2] + v[3]);
      for (std::int64_t r = j; r < m; ++r) sum += as[pi][r] * bs[qi][r];
      gram[static_cast<std::size_t>(p) * c + q] = sum;
      gram[static_cast<std::size_t>(q) * c + p] = sum;
    }
  }
}

std::vector<double> Gram(const double* values, std::int64_t m, int c) {
  std::vector<double> gram(static_cast<std::size_t>(c) * c);
  // The tiles on or above the diagonal.
  std::vector<std::pair<int, int>> tiles;
  for (int p = 0; p < c; p += kTileRows)
    for (int q = p / kTileColumns * kTileColumns; q < c; q += kTileColumns) tiles.emplace_back(p, q);
  const std::int64_t perTile = static_cast<std::int64_t>(kTileRows) * kTileColumns * std::max<std::int64_t>(m, 1);
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainValues / perTile);
  platform::ParallelPass(static_cast<std::int64_t>(tiles.size()), grain,
                         [&](std::int64_t first, std::int64_t last, int) {
                           for (std::int64_t t = first; t < last; ++t) {
                             const auto [p, q] = tiles[static_cast<std::size_t>(t)];
                             GramTile(values, m, c, p, q, gram.data());
                           }
                         });
  return gram;
}

// The sums of G over [0, p) x [0, q) into corners ((c + 1)^2, row 0 and
// column 0 left at zero). Each column's sum over the rows so far, and the
// rounding errors of every addition that led to it, carried apart; a corner
// rounds the two once. Within a row the same for the running row sum.
void FillCorners(const std::vector<double>& gram, int c, std::vector<double>& corners) {
  std::vector<double> columnSum(static_cast<std::size_t>(c + 1));
  std::vector<double> columnError(static_cast<std::size_t>(c + 1));
  for (int p = 0; p < c; ++p) {
    double rowSum = 0.0;
    double rowError = 0.0;
    double* corner = &corners[static_cast<std::size_t>(p + 1) * (c + 1)];
    for (int q = 0; q < c; ++q) {
      double error = 0.0;
      rowSum = TwoSum(rowSum, gram[static_cast<std::size_t>(p) * c + q], error);
      rowError += error;
      double& sum = columnSum[static_cast<std::size_t>(q + 1)];
      sum = TwoSum(sum, rowSum, error);
      columnError[static_cast<std::size_t>(q + 1)] += error + rowError;
      corner[q + 1] = sum + columnError[static_cast<std::size_t>(q + 1)];
    }
  }
}

using Matrix = double[kMaxComponents][kMaxComponents];

// The start of a fresh vector, and of one after a vector went astray.
void StartVector(int k, double* x) {
  for (int a = 0; a < k; ++a) x[a] = (a % 2 == 0 ? 1.0 : -1.0) / (1.0 + a);
}

// v'Hv, with v'v into norm.
double QuadraticForm(const Matrix& h, int k, const double* v, double& norm) {
  double quadratic = 0.0;
  norm = 0.0;
  for (int a = 0; a < k; ++a) {
    norm += v[a] * v[a];
    for (int b = 0; b < k; ++b) quadratic += v[a] * h[a][b] * v[b];
  }
  return quadratic;
}

// Up to `steps` steps of inverse iteration on H slightly shifted (so that
// the factor exists) from x, each kept only while it lowers the quotient;
// x, quadratic and norm are left at the last one kept.
void InverseIteration(const Matrix& h, int k, double trace, int steps, double* x, double& quadratic, double& norm) {
  const double shift = std::max(trace / kTwoTo40, std::numeric_limits<double>::min());
  double l[kMaxComponents][kMaxComponents] = {};
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = h[i][j] + (i == j ? shift : 0.0);
      for (int t = 0; t < j; ++t) s -= l[i][t] * l[j][t];
      l[i][j] = i == j ? std::sqrt(std::max(s, shift)) : s / l[j][j];
    }
  }
  for (int step = 0; step < steps; ++step) {
    double y[kMaxComponents];
    for (int i = 0; i < k; ++i) {
      double s = x[i];
      for (int t = 0; t < i; ++t) s -= l[i][t] * y[t];
      y[i] = s / l[i][i];
    }
    for (int i = k - 1; i >= 0; --i) {
      double s = y[i];
      for (int t = i + 1; t < k; ++t) s -= l[t][i] * y[t];
      y[i] = s / l[i][i];
    }
    double length = 0.0;
    for (int i = 0; i < k; ++i) length += y[i] * y[i];
    length = std::sqrt(length);
    if (!(length > 0.0 && length <= std::numeric_limits<double>::max())) break;
    for (int i = 0; i < k; ++i) y[i] /= length;
    double yNorm = 0.0;
    const double yQuadratic = QuadraticForm(h, k, y, yNorm);
    if (!(std::isfinite(yQuadratic) && yNorm > 0.5)) break;
    const bool better = !(norm > 0.5 && std::isfinite(quadratic)) || yQuadratic / yNorm < quadratic / norm;
    if (!better) break;
    const double before = norm > 0.5 ? quadratic / norm : std::numeric_limits<double>::infinity();
    std::copy(y, y + k, x);
    quadratic = yQuadratic;
    norm = yNorm;
    // Converged: another step would not move the bound.
    if (before - quadratic / norm <= quadratic / norm / kTwoTo30) break;
  }
}

// The relative backward error of float Householder QR of m x k and the
// small decomposition after it, column by column (see the class comment):
// factors[j] bounds the perturbation of column j against its norm. One
// reflector from a column (alpha; x): snrm2 sums the m - 1 squares in order,
// so beta errs by eta <= gamma_m / 2 + 6u relative; the reflector made with
// that beta (and tau, the scale and v each rounded once) lies within
// d = 2.5 eta + 5 eta^2 + 16u of the exact one in the 2-norm (the worst over
// every ratio alpha / ||x|| and both signs, for eta <= 0.06). Applying it to
// a column b: the sequential dot errs by gamma_m ||v|| ||b||, times
// |tau| ||v||^2 <= 2 + d, and the update's roundings add 8u ||b||; so each
// application is exact for b + db with ||db|| <= rho ||b||,
// rho = d + (2 + d) gamma_m + 8u. Column j meets j reflectors and then its
// own beta: (1 + rho)^j (1 + eta) - 1 of its norm. Scaled by 5/4 for what a
// first-order count may miss, plus 2^-12 for the k x k decomposition of R.
// Beyond that range of m the coarse 8 m k u stays for every column.
// qr: the QR's part alone, without the 2^-12 (which bounds the k x k
// decomposition normwise).
void QrErrorFactors(std::int64_t m, int k, double* factors, double* qr) {
  const double u = std::ldexp(1.0, -24);
  const double mm = static_cast<double>(m);
  const double floor = std::ldexp(1.0, -12);
  const double coarse = std::max(std::ldexp(8.0 * mm * k, -24), floor);
  const double mu = mm * u;
  if (!(mu < 0.1)) {
    for (int j = 0; j < k; ++j) factors[j] = qr[j] = coarse;
    return;
  }
  const double gamma = mu / (1.0 - mu);
  const double eta = gamma / 2.0 + 6.0 * u;
  const double d = 2.5 * eta + 5.0 * eta * eta + 16.0 * u;
  const double rho = d + (2.0 + d) * gamma * (1.0 + 4.0 * u) + 8.0 * u;
  double grown = 1.0 + eta;
  for (int j = 0; j < k; ++j) {
    const double factor = ((grown - 1.0) * 1.25 + floor) * (1.0 + std::ldexp(1.0, -30));
    factors[j] = std::min(factor, coarse + floor);
    qr[j] = std::min((grown - 1.0) * 1.25 * (1.0 + std::ldexp(1.0, -30)), coarse);
    grown *= 1.0 + rho;
  }
}

}  // namespace

std::vector<CandidateRun> CandidateRuns(int components, int channels) {
  std::vector<CandidateRun> runs;
  if (components < 2 || components > kMaxComponents) return runs;
  const auto add = [&](const BandPartition& prefix) {
    CandidateRun run;
    run.prefix = prefix;
    run.prefix.bounds[components] = channels;
    run.firstIndex = runs.empty() ? 0 : runs.back().firstIndex + (runs.back().lastEnd - runs.back().lastBegin);
    run.lastBegin = components == 2 ? 3 : prefix.bounds[components - 2] + 3;
    run.lastEnd = channels - 3;
    if (run.lastBegin < run.lastEnd) runs.push_back(run);
  };
  if (components == 2) {
    add(BandPartition{});
  } else {
    // The prefixes are the partitions into one band fewer of all but the
    // last three channels, in their own order.
    ForEachBandCandidate(components - 1, channels - 3, [&](const BandPartition& prefix, int) { add(prefix); });
  }
  return runs;
}

BandScreen::BandScreen(const double* values, std::int64_t m, int components, int channels)
    : k_(components), c_(channels), corners_(static_cast<std::size_t>(channels + 1) * (channels + 1)) {
  const int c = channels;
  const std::vector<double> gram = Gram(values, m, c);
  double traceG = 0.0;
  double absolute = 0.0;
  for (int p = 0; p < c; ++p) {
    maxG_ = std::max(maxG_, gram[static_cast<std::size_t>(p) * c + p]);
    traceG += gram[static_cast<std::size_t>(p) * c + p];
    for (int q = 0; q < c; ++q) absolute += std::fabs(gram[static_cast<std::size_t>(p) * c + q]);
  }
  const double u = std::ldexp(1.0, -53);
  const double side = c + 1.0;
  absolute *= 1.0 + 2.0 * side * side * u;
  FillCorners(gram, c, corners_);

  const double slack = 1.0 + std::ldexp(1.0, -30);
  const double mm = static_cast<double>(m);
  const double kk = k_;
  eR_ = std::ldexp(std::sqrt(traceG * slack), -23);
  gramError_ = (mm + 4.0) * u * maxG_ * slack;
  const double cornerEach = (1.0 + 4.0 * side * side * side * u) * u * absolute;
  cornerError_ = (4.0 * cornerEach + 12.0 * u * absolute) * slack;
  sumError_ = std::ldexp((kk * kk + 4.0) * kk * maxG_, -52);
  QrErrorFactors(m, k_, svdFactors_, qrFactors_);
}

double BandScreen::Block(int p0, int p1, int q0, int q1) const {
  const std::size_t side = static_cast<std::size_t>(c_ + 1);
  const double* row0 = &corners_[static_cast<std::size_t>(p0) * side];
  const double* row1 = &corners_[static_cast<std::size_t>(p1) * side];
  return ((row1[q1] - row0[q1]) - row1[q0]) + row0[q0];
}

double BandScreen::BandGram(const BandPartition& candidate, double (&h)[kMaxComponents][kMaxComponents],
                            int& narrowest) const {
  double trace = 0.0;
  narrowest = c_;
  for (int a = 0; a < k_; ++a) {
    const int a0 = candidate.bounds[a];
    const int a1 = candidate.bounds[a + 1];
    narrowest = std::min(narrowest, a1 - a0);
    for (int b = a; b < k_; ++b) {
      const int b0 = candidate.bounds[b];
      const int b1 = candidate.bounds[b + 1];
      const double widths = static_cast<double>(a1 - a0) * static_cast<double>(b1 - b0);
      const double value = Block(a0, a1, b0, b1) / widths;
      h[a][b] = value;
      h[b][a] = value;
    }
    trace += h[a][a];
  }
  return trace;
}

BandScreen::Bound BandScreen::BoundOne(const BandPartition& candidate, double* x, bool fresh) const {
  const int k = k_;
  Matrix h;
  int narrowest = 0;
  const double trace = BandGram(candidate, h, narrowest);
  const double dH = gramError_ + cornerError_ / (static_cast<double>(narrowest) * narrowest);

  // The vector for the smallest eigenvalue, from the neighbour's.
  if (fresh) StartVector(k, x);
  double norm = 0.0;
  double quadratic = QuadraticForm(h, k, x, norm);
  if (trace > 0.0 && trace <= std::numeric_limits<double>::max())
    InverseIteration(h, k, trace, fresh ? 8 : 2, x, quadratic, norm);
  const double kk = k;
  const double quotientError = 2.0 * (kk * dH + sumError_);
  // A vector that went astray leaves only the trivial bound, and the next
  // candidate starts afresh.
  const bool usable = norm > 0.5 && std::isfinite(quadratic);
  const double quotient = usable ? quadratic / norm : trace + kk * dH;
  if (!usable) StartVector(k, x);
  const double smallest = std::sqrt(std::max(quotient + quotientError, 0.0));
  // ||E||_F^2 <= sum over the columns of (f_j ||F_j||)^2, ||F_j|| <= ||M_j|| + eR
  // and ||M_j||^2 = H_jj, within dH.
  double perturbation = 0.0;
  double widths[kMaxComponents];
  for (int j = 0; j < k; ++j) {
    widths[j] = std::sqrt(std::max(h[j][j] + dH, 0.0)) + eR_;
    const double column = widths[j] * svdFactors_[j];
    perturbation += column * column;
  }
  perturbation = std::sqrt(perturbation) * (1.0 + 1.0 / kTwoTo30);
  // Along x: the QR's smallest value is that of F + E, at most
  // ||(F + E) x|| / ||x|| <= ||M x|| / ||x|| + eR + sum_j |x_j| / ||x|| ||E_j||,
  // and the k x k decomposition moves it by at most 2^-12 ||F + E||_F.
  // Where x leans on the columns with few reflectors that is the smaller.
  if (usable) {
    const double length = std::sqrt(norm);
    double along = 0.0;
    double whole = 0.0;
    double grown = 0.0;
    for (int j = 0; j < k; ++j) {
      along += std::fabs(x[j]) / length * qrFactors_[j] * widths[j];
      whole += widths[j] * widths[j];
      grown = std::max(grown, qrFactors_[j]);
    }
    const double directional = (along + std::ldexp(std::sqrt(whole) * (1.0 + grown), -12)) * (1.0 + 1.0 / kTwoTo30);
    if (directional < perturbation) perturbation = directional;
  }
  Bound bound;
  bound.upper = (smallest + eR_ + perturbation) * (1.0 + 1.0 / kTwoTo40);
  bound.likely = std::sqrt(std::max(quotient, 0.0)) - eR_ - perturbation;
  return bound;
}

}  // namespace unmix
