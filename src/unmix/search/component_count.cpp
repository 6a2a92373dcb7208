#include "unmix/search/component_count.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/wide_svd.h"

namespace unmix {
namespace {

// The estimate when nothing counts: the smallest count a search handles.
constexpr int kFallbackCount = 2;

// Descending singular values: the last one that counts gives the count.
// Beyond the given ones (fewer samples than channels) the value is 0.
int CountAbove(const UnmixParams& params, int rows, int given, const float* values) {
  int estimate = kFallbackCount;
  for (int k = 1; k <= rows; ++k) {
    const double sigma = k <= given ? static_cast<double>(values[k - 1]) : 0.0;
    if (std::sqrt(sigma) > params.singularValueThreshold) estimate = k;
  }
  return estimate;
}

}  // namespace

int EstimateComponentCount(const UnmixParams& params, const PlaneSet& channels, MessageSink& messages,
                           const GridBrightness* readSums) {
  BrightSamples samples;
  if (CollectBrightSamples(params, channels, samples, messages, readSums) != 0)
    return kFallbackCount;  // it printed why
  const std::int64_t n = samples.count;
  // OpenCV refuses an empty matrix.
  if (n <= 0) {
    messages.Print(kNoBrightSampleForEstimate);
    return kFallbackCount;
  }

  // An OpenCV matrix counts its columns in an int.
  if (n > std::numeric_limits<int>::max()) {
    messages.Print(TooManyBrightSamplesMessage(n));
    return kFallbackCount;
  }

  const int rows = params.channels;
  std::vector<float> singular;
  if (WideSvd::MatchesLibrary(rows)) {
    // The samples row by row for the replica of the decomposition; OpenCV's
    // matrix is made only if the replica cannot go on.
    const std::int64_t stride = WideSvd::StrideFor(rows);
    LargeArray<float> bySample(static_cast<std::size_t>(n) * static_cast<std::size_t>(stride));
    float* out = bySample.data();
    // Place(n, j, ch): blocks of eight channels, each sample's eight side by side.
    constexpr int kBlockRows = 8;
    for (std::int64_t j = 0; j < n; ++j) {
      for (int ch0 = 0; ch0 < stride; ch0 += kBlockRows) {
        float* at = out + ch0 * n + j * kBlockRows;
        for (int l = 0; l < kBlockRows; ++l)
          at[l] = ch0 + l < rows ? static_cast<float>(samples.matrix[ch0 + l][j]) : 0.0f;
      }
    }
    singular.resize(static_cast<std::size_t>(rows));
    if (!WideSvd::SingularValues(out, n, rows, stride, singular.data())) singular.clear();
  }
  if (!singular.empty()) {
    FreePlaneSet(rows, samples.matrix);
    return CountAbove(params, rows, static_cast<int>(singular.size()), singular.data());
  }
  cv::Mat a(rows, static_cast<int>(n), CV_32F);
  for (int ch = 0; ch < rows; ++ch) {
    float* out = a.ptr<float>(ch);
    const double* in = samples.matrix[ch];
    for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(in[j]);
  }
  FreePlaneSet(rows, samples.matrix);
  cv::Mat w;
  cv::SVD::compute(a, w, cv::SVD::NO_UV);

  return CountAbove(params, rows, w.rows, w.ptr<float>());
}

}  // namespace unmix
