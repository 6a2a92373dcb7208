#include "unmix/refine/spectral_subspace.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace unmix {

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
  subspace.scale.assign(static_cast<std::size_t>(c), 0.0);
  const auto pixels = static_cast<double>(table.pixels);
  // The one added keeps dark channels (read noise only) from being blown up.
  for (int i = 0; i < c; ++i)
    subspace.scale[static_cast<std::size_t>(i)] =
        std::sqrt(std::max(mean[static_cast<std::size_t>(i)] / pixels, 0.0) + 1.0);

  cv::Mat gram = cv::Mat::zeros(c, c, CV_64F);
  std::vector<double> scaled(static_cast<std::size_t>(c));
  for (std::int64_t p = 0; p < table.pixels; ++p) {
    const double* row = table.Row(p);
    for (int i = 0; i < c; ++i)
      scaled[static_cast<std::size_t>(i)] = row[i] / subspace.scale[static_cast<std::size_t>(i)];
    for (int i = 0; i < c; ++i) {
      double* g = gram.ptr<double>(i);
      const double a = scaled[static_cast<std::size_t>(i)];
      for (int j = i; j < c; ++j) g[j] += a * scaled[static_cast<std::size_t>(j)];
    }
  }
  for (int i = 0; i < c; ++i)
    for (int j = i; j < c; ++j) {
      gram.at<double>(i, j) /= pixels;
      gram.at<double>(j, i) = gram.at<double>(i, j);
    }
  if (gram.at<double>(0, 0) == 0.0 && cv::countNonZero(gram.diag()) == 0) return -1;
  cv::Mat values, vectors;
  cv::eigen(gram, values, vectors);  // descending; eigenvectors as rows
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
