#include "unmix/refine/fit_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace unmix {
namespace {

constexpr int kSweeps = 12;                 // block-coordinate passes of each pixel's non-negative fit
constexpr double kBrighterThanNoise = 3.0;  // brightness in standard deviations of the noise

}  // namespace

int DiagnoseFit(const PixelTable& table, const SpectralSubspace& subspace, const std::vector<double>& spectra, int k,
                FitDiagnostics& diagnostics, std::int64_t maxPixels) {
  const int channels = table.channels;
  const auto kk = static_cast<std::size_t>(k);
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
  for (int j = 0; j < k; ++j)
    if (!(g.at<double>(j, j) > 0.0) || !std::isfinite(g.at<double>(j, j))) return -1;
  cv::Mat inverse;
  if (cv::invert(g, inverse, cv::DECOMP_SVD) == 0.0) return -1;
  cv::Mat check = g * inverse;
  for (int j = 0; j < k; ++j)
    if (std::fabs(check.at<double>(j, j) - 1.0) > 1e-6) return -1;  // dependent spectra

  std::vector<double> gg(kk * kk), inv(kk * kk);
  for (int j = 0; j < k; ++j)
    for (int l = 0; l < k; ++l) {
      gg[static_cast<std::size_t>(j * k + l)] = g.at<double>(j, l);
      inv[static_cast<std::size_t>(j * k + l)] = inverse.at<double>(j, l);
    }
  const double floor = kBrighterThanNoise * std::sqrt(subspace.noiseLevel * channels);
  std::vector<double> scaled(static_cast<std::size_t>(channels)), h(kk), a(kk);
  double residual = 0.0;
  std::int64_t bright = 0, negative = 0;
  const std::int64_t step =
      std::max<std::int64_t>(1, (table.pixels + maxPixels - 1) / std::max<std::int64_t>(maxPixels, 1));
  std::int64_t used = 0;
  for (std::int64_t p = 0; p < table.pixels; p += step, ++used) {
    const double* row = table.Row(p);
    double squares = 0.0;
    for (int c = 0; c < channels; ++c) {
      scaled[static_cast<std::size_t>(c)] = row[c] / subspace.scale[static_cast<std::size_t>(c)];
      squares += scaled[static_cast<std::size_t>(c)] * scaled[static_cast<std::size_t>(c)];
    }
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int c = 0; c < channels; ++c)
        sum += w[static_cast<std::size_t>(c) * kk + static_cast<std::size_t>(j)] * scaled[static_cast<std::size_t>(c)];
      h[static_cast<std::size_t>(j)] = sum;
    }
    bool anyNegative = false;
    for (int j = 0; j < k; ++j) {
      double sum = 0.0;
      for (int l = 0; l < k; ++l) sum += inv[static_cast<std::size_t>(j * k + l)] * h[static_cast<std::size_t>(l)];
      a[static_cast<std::size_t>(j)] = std::max(sum, 0.0);
      anyNegative = anyNegative || sum < 0.0;
    }
    if (std::sqrt(squares) > floor) {
      ++bright;
      if (anyNegative) ++negative;
    }
    // A pixel inside the spectra's cone has its non-negative fit already;
    // only the others need the passes.
    if (anyNegative)
      for (int sweep = 0; sweep < kSweeps; ++sweep)
        for (int j = 0; j < k; ++j) {
          double fitted = 0.0;
          for (int l = 0; l < k; ++l)
            fitted += a[static_cast<std::size_t>(l)] * gg[static_cast<std::size_t>(l * k + j)];
          a[static_cast<std::size_t>(j)] =
              std::max(0.0, a[static_cast<std::size_t>(j)] +
                                (h[static_cast<std::size_t>(j)] - fitted) / gg[static_cast<std::size_t>(j * k + j)]);
        }
    double fit = 0.0;
    for (int j = 0; j < k; ++j) {
      double ga = 0.0;
      for (int l = 0; l < k; ++l) ga += gg[static_cast<std::size_t>(j * k + l)] * a[static_cast<std::size_t>(l)];
      fit += a[static_cast<std::size_t>(j)] * (ga - 2.0 * h[static_cast<std::size_t>(j)]);
    }
    residual += std::max(squares + fit, 0.0);
  }
  const double free = static_cast<double>(used) * static_cast<double>(channels - k);
  diagnostics.residualToNoise = free > 0.0 ? residual / free / subspace.noiseLevel : 0.0;
  diagnostics.negativeFraction = bright > 0 ? static_cast<double>(negative) / static_cast<double>(bright) : 0.0;
  return 0;
}

}  // namespace unmix
