#pragma once

// Reference for the band-partition search: each candidate in order scored by an SVD of its own.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/reference/bright_samples.h"

namespace unmix::reference {

// b0 = 0 < b1 < ... < bK = C; band k is channels b(k) ... b(k+1)-1.
using Bounds = std::array<int, kMaxComponents + 1>;

// The candidates in order, first boundary outermost, each ascending: every
// band but the last at least 3 channels wide, the last at least 4.
inline void AddCandidates(int components, int channels, int level, Bounds& bounds, std::vector<Bounds>& out) {
  if (level == components) {
    out.push_back(bounds);
    return;
  }
  // What lies above b must still hold the bands from this one on.
  for (int b = bounds[level - 1] + 3; channels - b >= 3 * (components - level) + 1; ++b) {
    bounds[level] = b;
    AddCandidates(components, channels, level + 1, bounds, out);
  }
}

inline std::vector<Bounds> BandCandidates(int components, int channels) {
  std::vector<Bounds> out;
  if (components < 2 || components > kMaxComponents) return out;
  Bounds bounds{};
  bounds[components] = channels;
  AddCandidates(components, channels, 1, bounds, out);
  return out;
}

// Row `band` of the K x kept matrix: the band's mean of each kept sample
// (bright samples 0, step, 2 step, ...), added in channel order in double
// and stored as a float.
inline void FillBandRow(const PlaneSet& samples, int step, const Bounds& bounds, int band, cv::Mat& matrix) {
  const int begin = bounds[band];
  const int end = bounds[band + 1];
  auto* row = matrix.ptr<float>(band);
  for (int c = 0; c < matrix.cols; ++c) {
    const std::int64_t sample = static_cast<std::int64_t>(c) * step;
    double sum = 0.0;
    for (int ch = begin; ch < end; ++ch) sum += samples[ch][sample];
    row[c] = static_cast<float>(sum / (end - begin));
  }
}

// All splits of the K bands set: the preset replaces the search.
inline bool UsesPreset(const UnmixParams& params) {
  const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
  if (params.components < 2 || params.components > kMaxComponents) return false;
  for (int i = 0; i < params.components - 1; ++i) {
    if (splits[i] == 0) return false;
  }
  return true;
}

// Returns 0 with `bounds` set, or -1 with one message (and `bounds` as it was).
inline int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, Bounds& bounds,
                             MessageSink& messages) {
  const int k = params.components;
  const int c = params.channels;
  Bounds result{};
  result[k] = c;
  if (UsesPreset(params)) {
    const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
    for (int i = 1; i < k; ++i) result[i] = splits[i - 1];
    for (int i = 0; i < k; ++i) {
      if (result[i] >= result[i + 1]) {
        messages.Print(BadPresetBandsMessage(c, k));
        return -1;
      }
    }
    bounds = result;
    return 0;
  }
  if (c < 3 * k + 1) {
    messages.Print(TooFewChannelsForBandsMessage(c, k));
    return -1;
  }
  const BrightSamples samples = reference::CollectBrightSamples(params, channels);
  if (samples.count == 0) {
    messages.Print(kNoBrightSampleForBands);
    return -1;
  }
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  const std::int64_t kept = (samples.count + step - 1) / step;
  if (kept < k) {
    messages.Print(TooFewBandSamplesMessage(kept, k));
    return -1;
  }
  cv::Mat matrix(k, static_cast<int>(kept), CV_32F, cv::Scalar(0));
  cv::Mat singular;
  double bestScore = 0.0;
  for (const Bounds& candidate : BandCandidates(k, c)) {
    for (int band = 0; band < k; ++band) FillBandRow(samples.matrix, step, candidate, band, matrix);
    cv::SVD::compute(matrix, singular, cv::SVD::NO_UV);
    const double score = std::sqrt(static_cast<double>(singular.at<float>(k - 1)));
    if (score > bestScore) {
      bestScore = score;
      result = candidate;
    }
  }
  if (!(bestScore > 0.0)) {
    messages.Print(kNoPartitionScores);
    return -1;
  }
  bounds = result;
  return 0;
}

}  // namespace unmix::reference
