#include "unmix/refine/unimodal_polish.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/large_array.h"
#include "unmix/refine/sweep.h"

namespace unmix {
namespace {

using Vec = std::vector<double>;

// Pooled adjacent violators over values[first, end), rising from `first`
// (or, fromEnd, rising from the end: falling): the weighted squared error of
// every prefix's best monotone fit in errors[i] (i counted in that order),
// and the fit of the whole range in `fit` when given.
void Pool(const Vec& values, const Vec& weights, std::size_t first, std::size_t end, bool fromEnd, Vec& errors,
          Vec* fit) {
  struct Block {
    double weight, sum, squares;
    std::size_t count;
  };
  std::vector<Block> blocks;
  const std::size_t n = end - first;
  errors.assign(n, 0.0);
  double total = 0.0;  // of every block so far
  const auto error = [](const Block& b) { return b.weight > 0.0 ? b.squares - b.sum * b.sum / b.weight : 0.0; };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = fromEnd ? end - 1 - i : first + i;
    const double w = weights[at], v = values[at];
    Block block{w, w * v, w * v * v, 1};
    // Means must not fall along the order: a block whose mean is below the
    // one before joins it.
    while (!blocks.empty() && blocks.back().sum * block.weight >= block.sum * blocks.back().weight) {
      const Block& last = blocks.back();
      total -= error(last);
      block = {block.weight + last.weight, block.sum + last.sum, block.squares + last.squares,
               block.count + last.count};
      blocks.pop_back();
    }
    blocks.push_back(block);
    total += error(block);
    errors[i] = total;
  }
  if (fit == nullptr) return;
  std::size_t i = 0;
  for (const Block& b : blocks) {
    const double mean = b.weight > 0.0 ? b.sum / b.weight : 0.0;
    for (std::size_t j = 0; j < b.count; ++j, ++i) (*fit)[fromEnd ? end - 1 - i : first + i] = mean;
  }
}

// The sum of x[c] z[c] over n values: four running sums, added in pairs.
UNMIX_TARGET_CLONES("avx2", "default")
double Dot(const double* __restrict x, const double* __restrict z, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t c = 0;
  for (; c + 4 <= n; c += 4) {
    s0 += x[c] * z[c];
    s1 += x[c + 1] * z[c + 1];
    s2 += x[c + 2] * z[c + 2];
    s3 += x[c + 3] * z[c + 3];
  }
  for (; c < n; ++c) s0 += x[c] * z[c];
  return (s0 + s1) + (s2 + s3);
}

// to[c] += factor * x[c] over n values.
UNMIX_TARGET_CLONES("avx2", "default")
void AddScaled(double* __restrict to, const double* __restrict x, double factor, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) to[c] += factor * x[c];
}

constexpr std::int64_t kPiece = 512;  // pixels a worker takes at a time
constexpr int kSweeps = 5;            // block-coordinate passes of the abundances per round

}  // namespace

void UnimodalFit(std::vector<double>& values, const std::vector<double>& weights) {
  const std::size_t n = values.size();
  if (n < 2 || weights.size() != n) return;
  // The best split: rising over [0, m], falling over (m, n); a rise and a
  // fall so joined are one band whatever their values at the join.
  Vec rising, falling;
  Pool(values, weights, 0, n, false, rising, nullptr);
  Pool(values, weights, 0, n, true, falling, nullptr);
  std::size_t best = n - 1;
  double least = rising[n - 1];
  for (std::size_t m = 0; m + 1 < n; ++m) {
    const double e = rising[m] + falling[n - 2 - m];
    if (e < least) {
      least = e;
      best = m;
    }
  }
  Vec fit(n, 0.0), unused;
  Pool(values, weights, 0, best + 1, false, unused, &fit);
  if (best + 1 < n) Pool(values, weights, best + 1, n, true, unused, &fit);
  for (std::size_t c = 0; c < n; ++c) values[c] = std::max(fit[c], 0.0);
}

bool PolishUnimodal(const PixelTable& table, const std::vector<double>& scale, int k, int iterations, double tolerance,
                    std::int64_t maxPixels, std::vector<double>& spectra) {
  const int channels = table.channels;
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(channels);
  if (k < 1 || table.pixels < k || scale.size() != cc || spectra.size() != cc * kk || maxPixels < 1) return false;
  const std::int64_t stride = std::max<std::int64_t>(1, (table.pixels + maxPixels - 1) / maxPixels);
  const std::int64_t n = (table.pixels + stride - 1) / stride;
  const auto nn = static_cast<std::size_t>(n);
  Vec w(cc), weights(cc);
  for (std::size_t c = 0; c < cc; ++c) {
    w[c] = 1.0 / scale[c];
    weights[c] = w[c] * w[c];
  }
  // Pixels in the scaled channels, channel fastest; abundances k rows of n.
  const LargeArray<double> y(nn * cc);
  const LargeArray<double> a(nn * kk);
  for (std::int64_t q = 0; q < n; ++q) {
    const double* row = table.Row(q * stride);
    for (std::size_t c = 0; c < cc; ++c) y[static_cast<std::size_t>(q) * cc + c] = row[c] * w[c];
  }
  Vec s(kk * cc);  // scaled spectra, component by component
  for (std::size_t c = 0; c < cc; ++c)
    for (std::size_t j = 0; j < kk; ++j) s[j * cc + c] = spectra[c * kk + j] * w[c];
  Vec g(kk * kk), aa(kk * kk), b(kk * cc), column(cc), h(kk);
  const auto products = [&] {
    for (std::size_t j = 0; j < kk; ++j)
      for (std::size_t l = 0; l < kk; ++l) g[j * kk + l] = Dot(&s[j * cc], &s[l * cc], cc);
  };
  // The abundances start unconstrained, clipped at zero: from zeros, a pair
  // of nearly equal spectra would first give one of them everything.
  products();
  {
    cv::Mat gram(k, k, CV_64F), inverse;
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < k; ++l)
        gram.at<double>(j, l) = g[static_cast<std::size_t>(j) * kk + static_cast<std::size_t>(l)];
    if (cv::invert(gram, inverse, cv::DECOMP_SVD) == 0.0) return false;
    for (std::int64_t q = 0; q < n; ++q) {
      const double* yq = &y[static_cast<std::size_t>(q) * cc];
      for (std::size_t j = 0; j < kk; ++j) h[j] = Dot(&s[j * cc], yq, cc);
      for (int j = 0; j < k; ++j) {
        double sum = 0.0;
        for (int l = 0; l < k; ++l) sum += inverse.at<double>(j, l) * h[static_cast<std::size_t>(l)];
        a[static_cast<std::size_t>(j) * nn + static_cast<std::size_t>(q)] = std::max(sum, 0.0);
      }
    }
  }

  const std::int64_t pieces = platform::PieceCount(n, kPiece);
  std::vector<Vec> parts(static_cast<std::size_t>(pieces));
  Vec last = s;
  for (int round = 0; round < iterations; ++round) {
    if (round > 0) products();
    // Abundances for these spectra, then the sums a'a and y'a of the spectra's update.
    platform::ParallelPieces(n, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
      const std::int64_t m = end - begin;
      const auto mm = static_cast<std::size_t>(m);
      Vec hp(mm * kk), fitted(mm);
      for (std::size_t p = 0; p < mm; ++p) {
        const double* yp = &y[(static_cast<std::size_t>(begin) + p) * cc];
        for (std::size_t j = 0; j < kk; ++j) hp[j * mm + p] = Dot(&s[j * cc], yp, cc);
      }
      double* ap = a.data() + begin;
      for (int sweep = 0; sweep < kSweeps; ++sweep) SweepPixels(hp.data(), g.data(), k, m, ap, n, fitted.data());
      Vec part(kk * kk + kk * cc, 0.0);
      for (std::size_t p = 0; p < mm; ++p) {
        const double* yp = &y[(static_cast<std::size_t>(begin) + p) * cc];
        for (std::size_t j = 0; j < kk; ++j) {
          const double aj = ap[j * nn + p];
          if (aj == 0.0) continue;
          for (std::size_t l = 0; l < kk; ++l) part[j * kk + l] += aj * ap[l * nn + p];
          AddScaled(&part[kk * kk + j * cc], yp, aj, cc);
        }
      }
      parts[static_cast<std::size_t>(piece)] = std::move(part);
    });
    std::fill(aa.begin(), aa.end(), 0.0);
    std::fill(b.begin(), b.end(), 0.0);
    for (const Vec& part : parts) {
      for (std::size_t e = 0; e < kk * kk; ++e) aa[e] += part[e];
      for (std::size_t e = 0; e < kk * cc; ++e) b[e] += part[kk * kk + e];
    }
    // Each spectrum in turn, the others as they are now; then one band.
    for (std::size_t j = 0; j < kk; ++j) {
      const double d = aa[j * kk + j];
      if (!(d > 0.0)) return false;
      for (std::size_t c = 0; c < cc; ++c) {
        double fit = 0.0;
        for (std::size_t l = 0; l < kk; ++l) fit += s[l * cc + c] * aa[l * kk + j];
        column[c] = (s[j * cc + c] + (b[j * cc + c] - fit) / d) / w[c];
      }
      UnimodalFit(column, weights);
      for (std::size_t c = 0; c < cc; ++c) s[j * cc + c] = column[c] * w[c];
    }
    // Each spectrum to a peak of 1, the abundances taking the scale.
    for (std::size_t j = 0; j < kk; ++j) {
      double peak = 0.0;
      for (std::size_t c = 0; c < cc; ++c) peak = std::max(peak, s[j * cc + c] / w[c]);
      if (!(peak > 0.0) || !std::isfinite(peak)) return false;
      for (std::size_t c = 0; c < cc; ++c) s[j * cc + c] /= peak;
      double* aj = a.data() + j * nn;
      for (std::size_t p = 0; p < nn; ++p) aj[p] *= peak;
    }
    double change = 0.0, size = 0.0;
    for (std::size_t e = 0; e < kk * cc; ++e) {
      change += (s[e] - last[e]) * (s[e] - last[e]);
      size += s[e] * s[e];
    }
    if (round > 0 && change <= tolerance * size) break;
    last = s;
  }
  for (std::size_t c = 0; c < cc; ++c)
    for (std::size_t j = 0; j < kk; ++j) spectra[c * kk + j] = s[j * cc + c] / w[c];
  return true;
}

}  // namespace unmix
