/*
 * Measures how well given spectra explain the pixels, as a residual relative to the noise and a
 * share of bright pixels with negative abundances. The spectra are scaled and reduced to their k x
 * k products, whose inverse gives each sampled pixel an unconstrained solution. Only pixels where
 * that solution goes negative take the iterative non-negative passes. Workers share the tables
 * read-only and each piece writes its own sums, which are joined at the end.
 */
#include "unmix/refine/fit_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "unmix/refine/sweep.h"

namespace unmix {
namespace {

constexpr int kSweeps = 12;                 // block-coordinate passes of each pixel's non-negative fit
constexpr double kBrighterThanNoise = 3.0;  // brightness in standard deviations of the noise
constexpr std::int64_t kPiece = 256;        // pixels a worker takes at a time

}  // namespace

int DiagnoseFit(const PixelTable& table, const SpectralSubspace& subspace, const std::vector<double>& spectra, int k,
                FitDiagnostics& diagnostics, std::int64_t maxPixels) {
  const int channels = table.channels;
  const auto kk = static_cast<std::size_t>(k);
  // Every failure returns before `diagnostics` is written, so the caller's values survive a -1.
  if (k < 1 || channels != subspace.channels || spectra.size() != static_cast<std::size_t>(channels) * kk) return -1;
  // Spectra in the scaled channels, their products and the inverse for the
  // unconstrained solution.
  std::vector<double> w(spectra.size());
  for (int c = 0; c < channels; ++c)
    for (std::size_t j = 0; j < kk; ++j)
      w[static_cast<std::size_t>(c) * kk + j] =
          spectra[static_cast<std::size_t>(c) * kk + j] / subspace.scale[static_cast<std::size_t>(c)];
  cv::Mat g(k, k, CV_64F);
  for (int j = 0; j < k; ++j)
    for (int l = 0; l < k; ++l) {
      double sum = 0.0;
      for (int c = 0; c < channels; ++c)
        sum += w[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] *
               w[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(l)];
      g.at<double>(j, l) = sum;
    }
  // A column of zeros has a zero diagonal; the negated comparison also rejects NaN.
  for (int j = 0; j < k; ++j)
    if (!(g.at<double>(j, j) > 0.0) || !std::isfinite(g.at<double>(j, j))) return -1;
  cv::Mat inverse;
  if (cv::invert(g, inverse, cv::DECOMP_SVD) == 0.0) return -1;
  cv::Mat check = g * inverse;
  // SVD inversion can hand back a pseudo-inverse, so the product is checked as well. Two equal
  // spectra of unit length give products all 1 and a pseudo-inverse all 0.25, hence a diagonal of
  // 0.5 instead of 1.
  for (int j = 0; j < k; ++j)
    if (std::fabs(check.at<double>(j, j) - 1.0) > 1e-6) return -1;  // dependent spectra

  std::vector<double> gg(kk * kk), inv(kk * kk);
  for (int j = 0; j < k; ++j)
    for (int l = 0; l < k; ++l) {
      gg[static_cast<std::size_t>(j * k + l)] = g.at<double>(j, l);
      inv[static_cast<std::size_t>(j * k + l)] = inverse.at<double>(j, l);
    }
  std::vector<double> reciprocal(static_cast<std::size_t>(channels));  // multiplying is far cheaper than dividing
  for (int c = 0; c < channels; ++c)
    reciprocal[static_cast<std::size_t>(c)] = 1.0 / subspace.scale[static_cast<std::size_t>(c)];
  // Compared with a pixel's length over all scaled channels, hence the factor `channels`: a noise
  // level of 1 over 16 channels gives 3 * 4 = 12.
  const double floor = kBrighterThanNoise * std::sqrt(subspace.noiseLevel * channels);
  // Rounded up so that the sample stays within the limit: 1000 pixels with maxPixels 300 give a
  // step of 4 and 250 pixels used.
  const std::int64_t step =
      std::max<std::int64_t>(1, (table.pixels + maxPixels - 1) / std::max<std::int64_t>(maxPixels, 1));
  const std::int64_t used = (table.pixels + step - 1) / step;
  // Per piece of pixels, added in piece order: the same bits for any worker count.
  struct Sums {
    double residual = 0.0;
    std::int64_t bright = 0, negative = 0;
  };
  std::vector<Sums> pieces(static_cast<std::size_t>(platform::PieceCount(used, kPiece)));
  platform::ParallelPieces(used, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    const std::int64_t m = end - begin;
    const auto mm = static_cast<std::size_t>(m);
    // Products with the spectra and abundances as k rows of m.
    std::vector<double> scaled(static_cast<std::size_t>(channels)), squares(mm), h(kk * mm), a(kk * mm);
    std::vector<std::int64_t> outside;  // pixels of the piece with a negative unconstrained abundance
    Sums& sums = pieces[static_cast<std::size_t>(piece)];
    for (std::int64_t i = 0; i < m; ++i) {
      const double* row = table.Row((begin + i) * step);
      double sum2 = 0.0;
      for (int c = 0; c < channels; ++c) {
        scaled[static_cast<std::size_t>(c)] = row[c] * reciprocal[static_cast<std::size_t>(c)];
        sum2 += scaled[static_cast<std::size_t>(c)] * scaled[static_cast<std::size_t>(c)];
      }
      squares[static_cast<std::size_t>(i)] = sum2;
      // The right-hand side of the normal equations; from here on the fit needs only these k
      // values and the pixel's squared length.
      for (int j = 0; j < k; ++j) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
          sum +=
              w[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] * scaled[static_cast<std::size_t>(c)];
        h[static_cast<std::size_t>(j) * mm + static_cast<std::size_t>(i)] = sum;
      }
      bool anyNegative = false;
      for (int j = 0; j < k; ++j) {
        double sum = 0.0;
        for (int l = 0; l < k; ++l)
          sum += inv[static_cast<std::size_t>(j * k + l)] *
                 h[static_cast<std::size_t>(l) * mm + static_cast<std::size_t>(i)];
        // The clipped value is what the passes start from; the sign test needs the sum before
        // clipping.
        a[static_cast<std::size_t>(j) * mm + static_cast<std::size_t>(i)] = std::max(sum, 0.0);
        anyNegative = anyNegative || sum < 0.0;
      }
      // Noise alone can push a dim pixel's abundances below zero, so dim pixels stay out of both
      // counts, though their residual still counts.
      if (std::sqrt(sum2) > floor) {
        ++sums.bright;
        if (anyNegative) ++sums.negative;
      }
      if (anyNegative) outside.push_back(i);
    }
    // A pixel inside the spectra's cone has its non-negative fit already;
    // the others are gathered for the passes.
    const auto mo = static_cast<std::int64_t>(outside.size());
    if (mo > 0) {
      const auto mmo = static_cast<std::size_t>(mo);
      // Packed copies let the passes run over adjacent values, with rows mo apart instead of m.
      std::vector<double> ho(kk * mmo), ao(kk * mmo), fitted(mmo);
      for (std::size_t j = 0; j < kk; ++j)
        for (std::size_t o = 0; o < mmo; ++o) {
          ho[j * mmo + o] = h[j * mm + static_cast<std::size_t>(outside[o])];
          ao[j * mmo + o] = a[j * mm + static_cast<std::size_t>(outside[o])];
        }
      for (int sweep = 0; sweep < kSweeps; ++sweep)
        SweepPixels(ho.data(), gg.data(), k, mo, ao.data(), mo, fitted.data());
      for (std::size_t j = 0; j < kk; ++j)
        for (std::size_t o = 0; o < mmo; ++o) a[j * mm + static_cast<std::size_t>(outside[o])] = ao[j * mmo + o];
    }
    // The squared residual without revisiting the channels: |x|^2 + a'Ga - 2a'h. With one
    // spectrum, G = 4, h = 6 and |x|^2 = 10 give a = 1.5, fit = 1.5 * (6 - 12) = -9 and a residual
    // of 1.
    for (std::size_t i = 0; i < mm; ++i) {
      double fit = 0.0;
      for (std::size_t j = 0; j < kk; ++j) {
        double ga = 0.0;
        for (std::size_t l = 0; l < kk; ++l) ga += gg[j * kk + l] * a[l * mm + i];
        fit += a[j * mm + i] * (ga - 2.0 * h[j * mm + i]);
      }
      // Rounding can leave a near-perfect fit slightly below zero.
      sums.residual += std::max(squares[i] + fit, 0.0);
    }
  });
  double residual = 0.0;
  std::int64_t bright = 0, negative = 0;
  for (const Sums& sums : pieces) {
    residual += sums.residual;
    bright += sums.bright;
    negative += sums.negative;
  }
  // Zero when there are as many spectra as channels or no pixels; the ratio is then reported as 0
  // instead of dividing by zero.
  const double free = static_cast<double>(used) * static_cast<double>(channels - k);
  diagnostics.residualToNoise = free > 0.0 ? residual / free / subspace.noiseLevel : 0.0;
  diagnostics.negativeFraction = bright > 0 ? static_cast<double>(negative) / static_cast<double>(bright) : 0.0;
  return 0;
}

}  // namespace unmix
