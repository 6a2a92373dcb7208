#include "unmix/engine/spectra_check.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <opencv2/core.hpp>

#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"

namespace unmix {
namespace {

// numpy's matrix_rank: singular values above the largest's share of the
// rounding of a matrix this size.
int Rank(std::span<const double> spectra, int rows, int components) {
  cv::Mat table(rows, components, CV_64F);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < components; ++k)
      table.at<double>(r, k) =
          spectra[static_cast<std::size_t>(r) * static_cast<std::size_t>(components) + static_cast<std::size_t>(k)];
  cv::Mat singular;
  cv::SVD::compute(table, singular, cv::SVD::NO_UV);
  double largest = 0.0;
  for (int i = 0; i < singular.rows; ++i) largest = std::max(largest, singular.at<double>(i));
  const double tolerance = largest * std::max(rows, components) * std::numeric_limits<double>::epsilon();
  int rank = 0;
  for (int i = 0; i < singular.rows; ++i) rank += singular.at<double>(i) > tolerance ? 1 : 0;
  return rank;
}

}  // namespace

std::string SpectraRefusal(std::span<const double> spectra, int channels, int components) {
  if (components < 2 || components > kWideLargest) return SpectraCountMessage(components);
  const std::size_t k = static_cast<std::size_t>(components);
  if (spectra.size() != static_cast<std::size_t>(channels) * k)
    return SpectraSizeMessage(spectra.size(), channels, components);
  if (components > channels) return MoreSpectraThanChannelsMessage(components, channels);
  for (std::size_t j = 0; j < k; ++j) {
    double peak = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
      const double v = spectra[c * k + j];
      if (!std::isfinite(v)) return SpectrumNotFiniteMessage(static_cast<int>(j) + 1);
      any = any || v != 0.0;
      peak = std::max(peak, v);
    }
    if (!any) return SpectrumZeroMessage(static_cast<int>(j) + 1);
    if (!(peak > 0.0)) return SpectrumNotPositiveMessage(static_cast<int>(j) + 1);
  }
  if (Rank(spectra, channels, components) < components) return kSpectraDependent;
  return {};
}

std::vector<double> SpectrumPeaks(std::span<const double> spectra, int components) {
  const std::size_t k = static_cast<std::size_t>(std::max(components, 1));
  std::vector<double> peaks(k, -std::numeric_limits<double>::infinity());
  for (std::size_t at = 0; at < spectra.size(); ++at) peaks[at % k] = std::max(peaks[at % k], spectra[at]);
  return peaks;
}

}  // namespace unmix
