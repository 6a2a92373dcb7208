#include "unmix/refine/refine_spectra.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/large_array.h"
#include "unmix/refine/component_choice.h"
#include "unmix/refine/sweep.h"
#include "unmix/refine/unimodal_polish.h"

namespace unmix {
namespace {

using Vec = std::vector<double>;

// Spectra as coordinates in the leading subspace: column j of a k x k
// table (row-major) is spectrum j.
struct Coordinates {
  const SpectralSubspace& space;
  int k;

  // The spectrum (channels) of the coordinates b (k).
  void Spectrum(const double* b, double* s) const {
    for (int c = 0; c < space.channels; ++c) {
      double sum = 0.0;
      for (int i = 0; i < k; ++i) sum += space.Basis(c, i) * b[i];
      s[c] = sum * space.scale[static_cast<std::size_t>(c)];
    }
  }
  void Of(const double* s, double* b) const {
    for (int i = 0; i < k; ++i) {
      double sum = 0.0;
      for (int c = 0; c < space.channels; ++c)
        sum += space.Basis(c, i) * (s[c] / space.scale[static_cast<std::size_t>(c)]);
      b[i] = sum;
    }
  }
};

double Peak(const Vec& s) { return s.empty() ? 0.0 : *std::max_element(s.begin(), s.end()); }

// One emission band: rising to the peak and falling after it, dips of up
// to `tolerance` times the peak allowed, and any in the tails below `tail`
// times the peak, where only the noise of the estimate moves the values.
// Values below -tolerance times the peak never pass.
bool SingleBand(const Vec& s, double tolerance, double tail) {
  const auto n = static_cast<int>(s.size());
  int peak = 0;
  for (int c = 1; c < n; ++c)
    if (s[static_cast<std::size_t>(c)] > s[static_cast<std::size_t>(peak)]) peak = c;
  const double top = s[static_cast<std::size_t>(peak)];
  if (!(top > 0.0)) return false;
  const double slack = tolerance * top;
  const double low = tail * top;
  double most = 0.0;
  for (int c = 0; c <= peak; ++c) {
    const double v = s[static_cast<std::size_t>(c)];
    if (v < -slack || (v >= low && v < most - slack)) return false;
    most = std::max(most, v);
  }
  most = 0.0;
  for (int c = n - 1; c >= peak; --c) {
    const double v = s[static_cast<std::size_t>(c)];
    if (v < -slack || (v >= low && v < most - slack)) return false;
    most = std::max(most, v);
  }
  return true;
}

// The k most extreme of the pixels (y: k x n, component-major, brightness
// first), each seen as its direction: successive projections on the
// brighter pixels.
bool ExtremePixels(const double* y, std::int64_t n, int k, Vec& b) {
  std::vector<double> first(y, y + n);
  std::vector<double> sorted = first;
  const auto at = static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  const double floor = 0.25 * sorted[at];
  if (!(floor > 0.0)) return false;
  std::vector<std::int64_t> rows;
  Vec r;
  for (std::int64_t p = 0; p < n; ++p) {
    if (!(first[static_cast<std::size_t>(p)] >= floor)) continue;
    rows.push_back(p);
    for (int i = 0; i < k; ++i)
      r.push_back(y[static_cast<std::size_t>(i * n + p)] / first[static_cast<std::size_t>(p)]);
  }
  const auto m = static_cast<std::int64_t>(rows.size());
  if (m < k) return false;
  Vec left = r;
  b.assign(static_cast<std::size_t>(k * k), 0.0);
  for (int j = 0; j < k; ++j) {
    std::int64_t best = -1;
    double bestNorm = 0.0;
    for (std::int64_t q = 0; q < m; ++q) {
      double norm = 0.0;
      for (int i = 0; i < k; ++i)
        norm += left[static_cast<std::size_t>(q * k + i)] * left[static_cast<std::size_t>(q * k + i)];
      // Strictly greater: ties keep the first pixel.
      if (norm > bestNorm) {
        bestNorm = norm;
        best = q;
      }
    }
    if (best < 0 || !(bestNorm > 1e-18)) return false;
    for (int i = 0; i < k; ++i) b[static_cast<std::size_t>(i * k + j)] = r[static_cast<std::size_t>(best * k + i)];
    Vec u(static_cast<std::size_t>(k));
    const double length = std::sqrt(bestNorm);
    for (int i = 0; i < k; ++i) u[static_cast<std::size_t>(i)] = left[static_cast<std::size_t>(best * k + i)] / length;
    for (std::int64_t q = 0; q < m; ++q) {
      double dot = 0.0;
      for (int i = 0; i < k; ++i) dot += left[static_cast<std::size_t>(q * k + i)] * u[static_cast<std::size_t>(i)];
      for (int i = 0; i < k; ++i) left[static_cast<std::size_t>(q * k + i)] -= dot * u[static_cast<std::size_t>(i)];
    }
  }
  return true;
}

// Pixels a worker takes at a time in the alternation. Sums are kept per
// piece and added in piece order, so the bits do not depend on the worker
// count.
constexpr std::int64_t kPiece = 512;

// The alternation keeps the pixels' coordinates y and abundances a as k rows
// of n values (component-major): every per-pixel update below then runs
// across neighbouring pixels at once, each pixel's arithmetic in the order
// of one pixel at a time.

// yb (k x m) = the products of m pixels' coordinates (rows `stride` apart)
// with the spectra b (k x k, column j spectrum j).
UNMIX_TARGET_CLONES("avx2", "default")
void Products(const double* __restrict y, std::int64_t stride, const double* __restrict b, int k, std::int64_t m,
              double* __restrict yb) {
  for (int j = 0; j < k; ++j) {
    double* out = yb + j * m;
    for (std::int64_t p = 0; p < m; ++p) out[p] = 0.0;
    for (int i = 0; i < k; ++i) {
      const double bij = b[i * k + j];
      const double* yi = y + i * stride;
      for (std::int64_t p = 0; p < m; ++p) out[p] += yi[p] * bij;
    }
  }
}

// The sum of x[p] z[p] over m values: four running sums, added in pairs.
UNMIX_TARGET_CLONES("avx2", "default")
double Dot(const double* __restrict x, const double* __restrict z, std::int64_t m) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t p = 0;
  for (; p + 4 <= m; p += 4) {
    s0 += x[p] * z[p];
    s1 += x[p + 1] * z[p + 1];
    s2 += x[p + 2] * z[p + 2];
    s3 += x[p + 3] * z[p + 3];
  }
  for (; p < m; ++p) s0 += x[p] * z[p];
  return (s0 + s1) + (s2 + s3);
}

// The start: the pixels the updates run on as coordinates in the leading
// subspace (y, k rows of n), and the start's spectra as coordinates (b): the
// given ones when usable, else the cube's most extreme pixels. False when
// no start can be found.
bool StartCoordinates(const PixelTable& table, const SpectralSubspace& subspace, const Coordinates& coords, int k,
                      const std::vector<double>* start, const RefineSettings& settings, LargeArray<double>& y,
                      std::int64_t& n, Vec& b, bool& fromStart) {
  const int channels = table.channels;
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(channels);

  // The pixels the updates run on, and their coordinates.
  const std::int64_t stride = std::max<std::int64_t>(1, (table.pixels + settings.maxPixels - 1) / settings.maxPixels);
  n = (table.pixels + stride - 1) / stride;
  const auto nn = static_cast<std::size_t>(n);
  // Working tables as large blocks: a caller running cube after cube gets
  // them back without the system's page faults.
  y = LargeArray<double>(nn * kk);
  Vec reciprocal(cc);  // multiplying is far cheaper than dividing
  for (std::size_t c = 0; c < cc; ++c) reciprocal[c] = 1.0 / subspace.scale[c];
  platform::ParallelPieces(n, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
    Vec scaled(cc);
    for (std::int64_t q = begin; q < end; ++q) {
      const double* row = table.Row(q * stride);
      for (int c = 0; c < channels; ++c)
        scaled[static_cast<std::size_t>(c)] = row[c] * reciprocal[static_cast<std::size_t>(c)];
      for (int i = 0; i < k; ++i) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += scaled[static_cast<std::size_t>(c)] * subspace.Basis(c, i);
        y[static_cast<std::size_t>(i) * nn + static_cast<std::size_t>(q)] = sum;
      }
    }
  });

  b.assign(kk * kk, 0.0);
  Vec s(cc), col(kk);
  fromStart = false;
  if (start != nullptr && start->size() == cc * kk) {
    bool usable = true;
    for (int j = 0; j < k && usable; ++j) {
      double peak = 0.0;
      for (int c = 0; c < channels; ++c) {
        const double v = (*start)[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)];
        if (!std::isfinite(v)) usable = false;
        peak = std::max(peak, v);
        s[static_cast<std::size_t>(c)] = v;
      }
      usable = usable && peak > 0.0;
      coords.Of(s.data(), col.data());
      for (int i = 0; i < k; ++i)
        b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] = col[static_cast<std::size_t>(i)];
    }
    fromStart = usable;
  }
  return fromStart || ExtremePixels(y.data(), n, k, b);
}

// Non-negative abundances and spectra in turn until the spectra settle; b
// (k x k coordinates) in and out, each spectrum to a peak of 1. False when a
// spectrum loses every positive value at the start or the start's spectra
// coincide.
bool Alternate(const Coordinates& coords, const LargeArray<double>& y, std::int64_t n, int k, int channels,
               const RefineSettings& settings, Vec& b, int& iterations) {
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(channels);
  const auto nn = static_cast<std::size_t>(n);
  Vec s(cc), col(kk);
  // Each spectrum to a peak of 1, the divisors kept in `peaks` for the
  // abundances; false when one has no positive value.
  Vec peaks(kk, 1.0);
  const auto normalise = [&](Vec& coordinates) {
    for (int j = 0; j < k; ++j) {
      for (int i = 0; i < k; ++i)
        col[static_cast<std::size_t>(i)] = coordinates[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)];
      coords.Spectrum(col.data(), s.data());
      const double peak = Peak(s);
      if (!(peak > 0.0) || !std::isfinite(peak)) return false;
      for (int i = 0; i < k; ++i) coordinates[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] /= peak;
      peaks[static_cast<std::size_t>(j)] = peak;
    }
    return true;
  };
  if (!normalise(b)) return false;

  const LargeArray<double> a(nn * kk);
  Vec bb(kk * kk), aa(kk * kk), ya(kk * kk);
  const auto spectraProducts = [&] {
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < k; ++l) {
        double sum = 0.0;
        for (int i = 0; i < k; ++i)
          sum += b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] *
                 b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(l)];
        bb[static_cast<std::size_t>(j) * kk + static_cast<std::size_t>(l)] = sum;
      }
  };
  // One pass over the pixels: their abundances set from `inverse` (the
  // unconstrained solution, clipped at zero) or scaled by the last peaks,
  // `sweeps` block-coordinate passes, then the sums a'a and y'a the next
  // spectra update needs.
  std::vector<Vec> parts(static_cast<std::size_t>(platform::PieceCount(n, kPiece)));
  const auto pass = [&](const cv::Mat* inverse, int sweeps) {
    platform::ParallelPieces(n, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
      const std::int64_t m = end - begin;
      const double* yp = y.data() + begin;
      double* ap = a.data() + begin;
      for (int j = 0; j < k; ++j) {
        double* aj = ap + static_cast<std::ptrdiff_t>(j) * n;
        if (inverse != nullptr) {
          for (std::int64_t p = 0; p < m; ++p) {
            double sum = 0.0;
            for (int i = 0; i < k; ++i) sum += inverse->at<double>(j, i) * yp[static_cast<std::ptrdiff_t>(i) * n + p];
            aj[p] = std::max(sum, 0.0);
          }
        } else {
          for (std::int64_t p = 0; p < m; ++p) aj[p] *= peaks[static_cast<std::size_t>(j)];
        }
      }
      Vec yb(static_cast<std::size_t>(m) * kk), fitted(static_cast<std::size_t>(m));
      Products(yp, n, b.data(), k, m, yb.data());
      for (int sweep = 0; sweep < sweeps; ++sweep) SweepPixels(yb.data(), bb.data(), k, m, ap, n, fitted.data());
      Vec part(2 * kk * kk, 0.0);
      for (int j = 0; j < k; ++j) {
        const double* aj = ap + static_cast<std::ptrdiff_t>(j) * n;
        for (int l = j; l < k; ++l)
          part[static_cast<std::size_t>(j) * kk + static_cast<std::size_t>(l)] =
              Dot(aj, ap + static_cast<std::ptrdiff_t>(l) * n, m);
        for (int i = 0; i < k; ++i)
          part[kk * kk + static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] =
              Dot(yp + static_cast<std::ptrdiff_t>(i) * n, aj, m);
      }
      parts[static_cast<std::size_t>(piece)] = std::move(part);
    });
    std::fill(aa.begin(), aa.end(), 0.0);
    std::fill(ya.begin(), ya.end(), 0.0);
    for (const Vec& part : parts)
      for (std::size_t e = 0; e < kk * kk; ++e) {
        aa[e] += part[e];
        ya[e] += part[kk * kk + e];
      }
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < j; ++l)
        aa[static_cast<std::size_t>(j) * kk + static_cast<std::size_t>(l)] =
            aa[static_cast<std::size_t>(l) * kk + static_cast<std::size_t>(j)];
  };
  spectraProducts();
  // Abundances from the unconstrained solution, clipped at zero: exact for
  // every pixel inside the start's simplex, so the first spectra update
  // does not chase abundances that have not settled.
  {
    cv::Mat coordinates(k, k, CV_64F), inverse;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j)
        coordinates.at<double>(i, j) = b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)];
    if (cv::invert(coordinates, inverse, cv::DECOMP_LU) == 0.0) return false;  // spectra that coincide
    pass(&inverse, 5);
  }

  Vec previous;
  iterations = 0;
  for (int iteration = 0; iteration < settings.maxIterations; ++iteration) {
    previous = b;
    for (int j = 0; j < k; ++j) {
      const double diagonal = aa[static_cast<std::size_t>(j) * kk + static_cast<std::size_t>(j)];
      if (!(diagonal > 0.0)) continue;  // a component no pixel holds keeps its spectrum
      for (int i = 0; i < k; ++i) {
        double fitted = 0.0;
        for (int l = 0; l < k; ++l)
          fitted += b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(l)] *
                    aa[static_cast<std::size_t>(l) * kk + static_cast<std::size_t>(j)];
        col[static_cast<std::size_t>(i)] =
            b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] +
            (ya[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] - fitted) / diagonal;
      }
      // Non-negative in the channels, then back into the subspace.
      coords.Spectrum(col.data(), s.data());
      for (double& v : s) v = std::max(v, 0.0);
      coords.Of(s.data(), col.data());
      for (int i = 0; i < k; ++i)
        b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] = col[static_cast<std::size_t>(i)];
    }
    if (!normalise(b)) {
      b = previous;
      break;
    }
    spectraProducts();
    pass(nullptr, 1);
    iterations = iteration + 1;
    double change = 0.0, size = 0.0;
    for (std::size_t e = 0; e < b.size(); ++e) {
      change += (b[e] - previous[e]) * (b[e] - previous[e]);
      size += b[e] * b[e];
    }
    if (change <= settings.tolerance * size) break;
  }

  return true;
}

// Beyond the extremes: the spectra b (k x k coordinates) each moved away
// from the mean of the others, as the comment inside says; the moved
// coordinates.
Vec MoveBeyondExtremes(const Coordinates& coords, int k, int channels, const RefineSettings& settings, const Vec& b) {
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(channels);
  Vec col(kk);
  // Beyond the extremes: each spectrum away from the mean of the others, as
  // far as it stays non-negative and one band. How far is only known where a
  // spectrum reaches zero in another dye's band; a spectrum that lies inside
  // another's band on both sides never does, and its own reach overshoots.
  // So every spectrum moves at most as far as the others let one move: a
  // cube whose purest pixels are equally pure for every dye is undone
  // exactly, and a pair with one pure spectrum is left where its data ends.
  // All moves from the same table.
  Vec directions(kk * kk), starts(cc * kk), steps(cc * kk), reaches(kk, -1.0), d(kk), trial(cc);
  double common = -1.0;
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i) {
      double others = 0.0;
      for (int l = 0; l < k; ++l)
        if (l != j) others += b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(l)];
      col[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)];
      d[static_cast<std::size_t>(i)] = col[static_cast<std::size_t>(i)] - others / (k - 1);
      directions[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] = d[static_cast<std::size_t>(i)];
    }
    coords.Spectrum(col.data(), &starts[static_cast<std::size_t>(j) * cc]);
    coords.Spectrum(d.data(), &steps[static_cast<std::size_t>(j) * cc]);
    double reach = -1.0;
    for (int c = 0; c < channels; ++c) {
      const double dv = steps[static_cast<std::size_t>(j) * cc + static_cast<std::size_t>(c)];
      if (dv >= 0.0) continue;
      const double t = std::max(starts[static_cast<std::size_t>(j) * cc + static_cast<std::size_t>(c)], 0.0) / -dv;
      if (reach < 0.0 || t < reach) reach = t;
    }
    reaches[static_cast<std::size_t>(j)] = reach;
  }
  // With three or more dyes the shortest reach may be one spectrum's own
  // (a dye with pure pixels, or one the alternation already moved to zero
  // somewhere): the next shortest sets the move then.
  {
    Vec known;
    for (double r : reaches)
      if (r >= 0.0) known.push_back(r);
    std::sort(known.begin(), known.end());
    if (!known.empty()) common = known[std::min<std::size_t>(k >= 3 ? 1 : 0, known.size() - 1)];
  }
  Vec moved = b;
  for (int j = 0; j < k; ++j) {
    const double* sj = &starts[static_cast<std::size_t>(j) * cc];
    const double* dj = &steps[static_cast<std::size_t>(j) * cc];
    const double reach = std::min(reaches[static_cast<std::size_t>(j)], common);
    if (!(reach > 0.0)) continue;
    const auto at = [&](double t) {
      for (int c = 0; c < channels; ++c) trial[static_cast<std::size_t>(c)] = sj[c] + t * dj[c];
      return SingleBand(trial, settings.bandTolerance, settings.tailFraction);
    };
    double t = 0.0;
    if (at(reach)) {
      t = reach;
    } else if (at(0.0)) {
      double low = 0.0, high = reach;
      for (int step = 0; step < 30; ++step) {
        const double mid = 0.5 * (low + high);
        if (at(mid)) low = mid;
        else high = mid;
      }
      t = low;
    }
    for (int i = 0; i < k; ++i)
      moved[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)] +=
          t * directions[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)];
  }

  return moved;
}

}  // namespace

double SpectralAngle(const std::vector<double>& a, const std::vector<double>& b, int channels, int k, int j) {
  double ab = 0.0, aa = 0.0, bbSum = 0.0;
  for (int c = 0; c < channels; ++c) {
    const double x = a[static_cast<std::size_t>(c * k + j)];
    const double z = b[static_cast<std::size_t>(c * k + j)];
    ab += x * z;
    aa += x * x;
    bbSum += z * z;
  }
  if (!(aa > 0.0) || !(bbSum > 0.0)) return 90.0;
  const double cosine = std::clamp(ab / std::sqrt(aa * bbSum), -1.0, 1.0);
  return std::acos(cosine) * 57.29577951308232;
}

int RefineSpectra(const PixelTable& table, const SpectralSubspace& subspace, int k, const std::vector<double>* start,
                  const RefineSettings& settings, RefinedSpectra& refined) {
  const int channels = table.channels;
  if (k < 2 || k > kMaxRefinedComponents || channels != subspace.channels || k > channels) return -1;
  if (table.pixels < k) return -1;
  const Coordinates coords{subspace, k};
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(channels);
  LargeArray<double> y;
  std::int64_t n = 0;
  Vec b;
  refined.fromStart = false;
  if (!StartCoordinates(table, subspace, coords, k, start, settings, y, n, b, refined.fromStart)) return -1;
  refined.iterations = 0;
  if (!Alternate(coords, y, n, k, channels, settings, b, refined.iterations)) return -1;
  const Vec moved = MoveBeyondExtremes(coords, k, channels, settings, b);

  Vec s(cc), col(kk);
  refined.spectra.assign(cc * kk, 0.0);
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i)
      col[static_cast<std::size_t>(i)] = moved[static_cast<std::size_t>(i) * kk + static_cast<std::size_t>(j)];
    coords.Spectrum(col.data(), s.data());
    for (double& v : s) v = std::max(v, 0.0);  // what is left below zero is noise
    const double peak = Peak(s);
    if (!(peak > 0.0) || !std::isfinite(peak)) return -1;
    for (int c = 0; c < channels; ++c)
      refined.spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] =
          s[static_cast<std::size_t>(c)] / peak;
  }
  // Then every spectrum one band, on the pixels in all their channels (the
  // polish keeps the spectra as they are where it cannot go through).
  if (settings.polishRounds > 0) {
    Vec polished = refined.spectra;
    if (PolishUnimodal(table, subspace.scale, k, settings.polishRounds, settings.tolerance, settings.polishPixels,
                       polished))
      refined.spectra = std::move(polished);
  }
  // Two components that ended on one spectrum are no answer.
  for (int j = 0; j < k; ++j)
    for (int l = j + 1; l < k; ++l) {
      Vec pair(cc * 2);
      Vec other(cc * 2);
      for (int c = 0; c < channels; ++c) {
        pair[static_cast<std::size_t>(c) * 2] =
            refined.spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)];
        other[static_cast<std::size_t>(c) * 2] =
            refined.spectra[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(l)];
      }
      if (SpectralAngle(pair, other, channels, 2, 0) < 1e-6) return -1;
    }
  return 0;
}

}  // namespace unmix
