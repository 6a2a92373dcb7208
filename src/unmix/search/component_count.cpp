#include "unmix/search/component_count.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "unmix/core/messages.h"
#include "unmix/search/bright_samples.h"

namespace unmix {
namespace {

// The estimate when nothing counts: the smallest count a search handles.
constexpr int kFallbackCount = 2;

}  // namespace

int EstimateComponentCount(const UnmixParams& params, const PlaneSet& channels) {
  BrightSamples samples;
  if (CollectBrightSamples(params, channels, samples) != 0) return kFallbackCount;  // it printed why
  const std::int64_t n = samples.count;
  // OpenCV refuses an empty matrix.
  if (n <= 0) {
    PrintMessage(kNoBrightSampleForEstimate);
    return kFallbackCount;
  }

  // An OpenCV matrix counts its columns in an int.
  if (n > std::numeric_limits<int>::max()) {
    PrintMessage(TooManyBrightSamplesMessage(n));
    return kFallbackCount;
  }

  const int rows = params.channels;
  cv::Mat a(rows, static_cast<int>(n), CV_32F);
  for (int ch = 0; ch < rows; ++ch) {
    float* out = a.ptr<float>(ch);
    const double* in = samples.matrix[ch];
    for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(in[j]);
  }
  FreePlaneSet(rows, samples.matrix);
  cv::Mat w;
  cv::SVD::compute(a, w, cv::SVD::NO_UV);

  // Descending singular values: the last one that counts gives the count.
  // Beyond the n-th (fewer samples than channels) the value is 0.
  int estimate = kFallbackCount;
  for (int k = 1; k <= rows; ++k) {
    const double sigma = k <= w.rows ? static_cast<double>(w.at<float>(k - 1)) : 0.0;
    if (std::sqrt(sigma) > params.singularValueThreshold) estimate = k;
  }
  return estimate;
}

}  // namespace unmix
