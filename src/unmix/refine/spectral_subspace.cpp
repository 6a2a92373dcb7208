#include "unmix/refine/spectral_subspace.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"

namespace unmix {
namespace {

constexpr std::int64_t kGramPixels = 16384;
// Pixels a worker takes at a time. Sums are kept per piece and added in
// piece order, so the bits do not depend on the worker count.
constexpr std::int64_t kPiece = 1024;

// Adds the upper triangle of the Gram matrix of `rows` rows of x (c wide,
// `stride` apart) into g (c x c), four rows at a time: a quarter of the
// loads and stores of g.
UNMIX_TARGET_CLONES("avx2", "default")
void AddGram(const double* __restrict x, std::int64_t stride, std::int64_t rows, int c, double* __restrict g) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const double* x0 = x + r * stride;
    const double* x1 = x0 + stride;
    const double* x2 = x1 + stride;
    const double* x3 = x2 + stride;
    for (int i = 0; i < c; ++i) {
      const double a0 = x0[i], a1 = x1[i], a2 = x2[i], a3 = x3[i];
      double* gi = g + static_cast<std::ptrdiff_t>(i) * c;
      for (int j = i; j < c; ++j) gi[j] += (a0 * x0[j] + a1 * x1[j]) + (a2 * x2[j] + a3 * x3[j]);
    }
  }
  for (; r < rows; ++r) {
    const double* x0 = x + r * stride;
    for (int i = 0; i < c; ++i) {
      const double a0 = x0[i];
      double* gi = g + static_cast<std::ptrdiff_t>(i) * c;
      for (int j = i; j < c; ++j) gi[j] += a0 * x0[j];
    }
  }
}

}  // namespace

int FindSubspace(const PixelTable& table, int signalRank, SpectralSubspace& subspace) {
  const int c = table.channels;
  if (table.pixels <= 0 || c < signalRank + kNoiseChannels || table.values == nullptr) return -1;
  const auto cc = static_cast<std::size_t>(c);
  // Channel sums, a piece at a time; a value that is not finite spoils its piece's sums.
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(platform::PieceCount(table.pixels, kPiece)));
  platform::ParallelPieces(table.pixels, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    std::vector<double> sum(cc, 0.0);
    for (std::int64_t p = begin; p < end; ++p) {
      const double* row = table.Row(p);
      for (int i = 0; i < c; ++i) sum[static_cast<std::size_t>(i)] += row[i];
    }
    sums[static_cast<std::size_t>(piece)] = std::move(sum);
  });
  std::vector<double> mean(cc, 0.0);
  for (const std::vector<double>& sum : sums)
    for (std::size_t i = 0; i < cc; ++i) mean[i] += sum[i];
  for (const double m : mean)
    if (!std::isfinite(m)) return -1;
  subspace.channels = c;
  const auto pixels = static_cast<double>(table.pixels);
  // The Gram matrix of evenly spread pixels (its leading eigenvectors and
  // the noise level settle long before every pixel of a large cube is in),
  // of the values as they are: each scaling below only divides a channel's
  // row and column. Of a cube's whole numbers every product and every sum
  // is exact in a double, whatever the order.
  const std::int64_t stride = std::max<std::int64_t>(1, (table.pixels + kGramPixels - 1) / kGramPixels);
  const std::int64_t count = (table.pixels + stride - 1) / stride;
  std::vector<std::vector<double>> parts(static_cast<std::size_t>(platform::PieceCount(count, kPiece)));
  platform::ParallelPieces(count, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    std::vector<double> part(cc * cc, 0.0);
    AddGram(table.Row(begin * stride), stride * c, end - begin, c, part.data());
    parts[static_cast<std::size_t>(piece)] = std::move(part);
  });
  std::vector<double> raw(cc * cc, 0.0);
  for (const std::vector<double>& part : parts)
    for (std::size_t e = 0; e < cc * cc; ++e) raw[e] += part[e];
  const auto used = static_cast<double>(count);
  const auto gramOf = [&](const std::vector<double>& scale) {
    cv::Mat gram(c, c, CV_64F);
    for (int i = 0; i < c; ++i)
      for (int j = i; j < c; ++j) {
        const double value = raw[static_cast<std::size_t>(i) * cc + static_cast<std::size_t>(j)] / used /
                             (scale[static_cast<std::size_t>(i)] * scale[static_cast<std::size_t>(j)]);
        gram.at<double>(i, j) = value;
        gram.at<double>(j, i) = value;
      }
    return gram;
  };
  // First scaling: each channel over the square root of its mean (plus one,
  // which keeps dark channels from being blown up), photon noise's variance.
  std::vector<double> scale(static_cast<std::size_t>(c));
  for (int i = 0; i < c; ++i)
    scale[static_cast<std::size_t>(i)] = std::sqrt(std::max(mean[static_cast<std::size_t>(i)] / pixels, 0.0) + 1.0);
  cv::Mat gram = gramOf(scale);
  cv::Mat values, vectors;
  cv::eigen(gram, values, vectors);  // descending; eigenvectors as rows
  if (!(values.at<double>(0) > 0.0)) return -1;
  // Second scaling: each channel over its noise as a camera makes it, gain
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
  gram = gramOf(scale);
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
