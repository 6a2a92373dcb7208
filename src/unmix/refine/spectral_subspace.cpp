#include "unmix/refine/spectral_subspace.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace unmix {
namespace {

constexpr std::int64_t kGramPixels = 16384;

}  // namespace

int FindSubspace(const PixelTable& table, int signalRank, SpectralSubspace& subspace) {
  const int c = table.channels;
  if (table.pixels <= 0 || c < signalRank + kNoiseChannels || table.values == nullptr) return -1;
  std::vector<double> mean(static_cast<std::size_t>(c), 0.0);
  for (std::int64_t p = 0; p < table.pixels; ++p) {
    const double* row = table.Row(p);
    for (int i = 0; i < c; ++i) {
      if (!std::isfinite(row[i])) return -1;
      mean[static_cast<std::size_t>(i)] += row[i];
    }
  }
  subspace.channels = c;
  const auto pixels = static_cast<double>(table.pixels);
  // The Gram matrix of evenly spread pixels: its leading eigenvectors and
  // the noise level settle long before every pixel of a large cube is in.
  const std::int64_t stride = std::max<std::int64_t>(1, (table.pixels + kGramPixels - 1) / kGramPixels);
  const auto gramOf = [&](const std::vector<double>& scale, std::int64_t every) {
    const auto used = static_cast<double>((table.pixels + every - 1) / every);
    cv::Mat gram = cv::Mat::zeros(c, c, CV_64F);
    std::vector<double> scaled(static_cast<std::size_t>(c));
    for (std::int64_t p = 0; p < table.pixels; p += every) {
      const double* row = table.Row(p);
      for (int i = 0; i < c; ++i) scaled[static_cast<std::size_t>(i)] = row[i] / scale[static_cast<std::size_t>(i)];
      for (int i = 0; i < c; ++i) {
        double* g = gram.ptr<double>(i);
        const double a = scaled[static_cast<std::size_t>(i)];
        for (int j = i; j < c; ++j) g[j] += a * scaled[static_cast<std::size_t>(j)];
      }
    }
    for (int i = 0; i < c; ++i)
      for (int j = i; j < c; ++j) {
        gram.at<double>(i, j) /= used;
        gram.at<double>(j, i) = gram.at<double>(i, j);
      }
    return gram;
  };
  // First pass: each channel over the square root of its mean (plus one,
  // which keeps dark channels from being blown up), photon noise's variance.
  std::vector<double> scale(static_cast<std::size_t>(c));
  for (int i = 0; i < c; ++i)
    scale[static_cast<std::size_t>(i)] = std::sqrt(std::max(mean[static_cast<std::size_t>(i)] / pixels, 0.0) + 1.0);
  cv::Mat gram = gramOf(scale, stride);
  cv::Mat values, vectors;
  cv::eigen(gram, values, vectors);  // descending; eigenvectors as rows
  if (!(values.at<double>(0) > 0.0)) return -1;
  // Second pass: each channel over its noise as a camera makes it, gain
  // times the mean plus read noise, the two fitted to what the signalRank
  // leading components leave of each channel (fitted over all channels at
  // once, so that no channel's own noise dimension can talk its weight up).
  std::vector<double> rest(static_cast<std::size_t>(c));
  double meanRest = 0.0, meanLevel = 0.0;
  for (int i = 0; i < c; ++i) {
    double signal = 0.0;
    for (int r = 0; r < signalRank; ++r)
      signal += values.at<double>(r) * vectors.at<double>(r, i) * vectors.at<double>(r, i);
    // Back in counts: the Gram was of scaled values.
    const double s2 = scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(i)];
    rest[static_cast<std::size_t>(i)] = std::max(gram.at<double>(i, i) - signal, 0.0) * s2;
    meanRest += rest[static_cast<std::size_t>(i)];
    meanLevel += mean[static_cast<std::size_t>(i)] / pixels;
  }
  meanRest /= c;
  meanLevel /= c;
  double spread = 0.0, together = 0.0;
  for (int i = 0; i < c; ++i) {
    const double level = mean[static_cast<std::size_t>(i)] / pixels - meanLevel;
    spread += level * level;
    together += level * (rest[static_cast<std::size_t>(i)] - meanRest);
  }
  double gain = spread > 0.0 ? std::max(together / spread, 0.0) : 0.0;
  double read = meanRest - gain * meanLevel;
  if (!(read > 1e-3 * meanRest)) {
    read = 1e-3 * meanRest;
    gain = std::max((meanRest - read) / std::max(meanLevel, 1e-300), 0.0);
  }
  if (meanRest > 0.0)
    for (int i = 0; i < c; ++i)
      scale[static_cast<std::size_t>(i)] =
          std::sqrt(gain * std::max(mean[static_cast<std::size_t>(i)] / pixels, 0.0) + read);
  gram = gramOf(scale, stride);
  cv::eigen(gram, values, vectors);
  subspace.scale = scale;
  subspace.eigenvalues.assign(static_cast<std::size_t>(c), 0.0);
  subspace.basis.assign(static_cast<std::size_t>(c) * static_cast<std::size_t>(c), 0.0);
  for (int i = 0; i < c; ++i) {
    subspace.eigenvalues[static_cast<std::size_t>(i)] = std::max(values.at<double>(i), 0.0);
    // Signs fixed so that each vector's largest entry is positive: the same
    // cube always gives the same coordinates.
    int top = 0;
    for (int j = 1; j < c; ++j)
      if (std::fabs(vectors.at<double>(i, j)) > std::fabs(vectors.at<double>(i, top))) top = j;
    const double sign = vectors.at<double>(i, top) < 0.0 ? -1.0 : 1.0;
    for (int j = 0; j < c; ++j) subspace.basis[static_cast<std::size_t>(j * c + i)] = sign * vectors.at<double>(i, j);
  }
  if (!(subspace.eigenvalues[0] > 0.0)) return -1;
  std::vector<double> trailing(subspace.eigenvalues.begin() + signalRank, subspace.eigenvalues.end());
  std::sort(trailing.begin(), trailing.end());
  const std::size_t n = trailing.size();
  subspace.noiseLevel = n % 2 == 1 ? trailing[n / 2] : 0.5 * (trailing[n / 2 - 1] + trailing[n / 2]);
  // A cube without noise (synthetic) still needs a level to divide by.
  subspace.noiseLevel = std::max(subspace.noiseLevel, 1e-12 * subspace.eigenvalues[0]);
  return 0;
}

double SubspaceResidualToNoise(const SpectralSubspace& subspace, int k) {
  double rest = 0.0;
  for (int i = k; i < subspace.channels; ++i) rest += subspace.eigenvalues[static_cast<std::size_t>(i)];
  return rest / (subspace.channels - k) / subspace.noiseLevel;
}

}  // namespace unmix
