/*
 * Finds how to split the channels into k contiguous bands, one per component. FindBandPartition
 * takes preset splits when all are given; otherwise it collects the bright samples once and scores
 * each candidate on a matrix with one row per band, refilled by FillBandRow. The score is the root
 * of the smallest singular value, near zero when the band rows are almost linearly dependent. The
 * caller's partition is written only on success.
 */
#pragma once

// The straightforward band-partition search, kept as the reference the
// screened search must match bit for bit: one exact single-precision SVD per
// candidate, in candidate order, strictly greater replaces.

#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "unmix/core/messages.h"
#include "unmix/core/messages.h"
#include "unmix/search/band_partition.h"
#include "unmix/search/bright_samples.h"

namespace unmix::oracle {

inline void FillBandRow(const BrightSamples& samples, int step, const BandPartition& candidate, int band,
                        cv::Mat& matrix) {
  const int begin = candidate.bounds[band];
  const int end = candidate.bounds[band + 1];
  auto* row = matrix.ptr<float>(band);
  for (int c = 0; c < matrix.cols; ++c) {
    // Widened before multiplying, so the product cannot overflow int; with step 3, column 2 reads
    // sample 6.
    const std::int64_t sample = static_cast<std::int64_t>(c) * step;
    double sum = 0.0;
    for (int ch = begin; ch < end; ++ch) sum += samples.matrix[ch][sample];
    row[c] = static_cast<float>(sum / (end - begin));
  }
}

// One zero split disables the whole preset: three components with splits 8 and 0 run the search.
inline bool UsesPreset(const UnmixParams& params) {
  switch (params.components) {
    case 2: return params.presetBandSplit1 != 0;
    case 3: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0;
    case 4: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0 && params.presetBandSplit3 != 0;
    default: return false;
  }
}

inline int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition) {
  const int k = params.components;
  const int c = params.channels;
  BandPartition result;
  result.bounds[k] = c;
  if (UsesPreset(params)) {
    const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
    for (int i = 1; i < k; ++i) result.bounds[i] = splits[i - 1];
    // Because bounds[k] is the channel count, this also rejects a last split at or beyond it.
    for (int i = 0; i < k; ++i) {
      if (result.bounds[i] >= result.bounds[i + 1]) {
        PrintMessage(BadPresetBandsMessage(c, k));
        return -1;
      }
    }
    partition = result;
    return 0;
  }
  if (c < 3 * k + 1) {
    PrintMessage(TooFewChannelsForBandsMessage(c, k));
    return -1;
  }
  BrightSamples samples;
  if (CollectBrightSamples(params, channels, samples) != 0) return -1;
  if (samples.count == 0) {
    PrintMessage(kNoBrightSampleForBands);
    return -1;
  }
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  // Rounds up: 10 samples at step 3 keep 4, namely 0, 3, 6 and 9.
  const std::int64_t kept = (samples.count + step - 1) / step;
  // With fewer columns than rows there would be no k-th singular value to read.
  if (kept < k) {
    PrintMessage(TooFewBandSamplesMessage(kept, k));
    return -1;
  }
  cv::Mat matrix(k, static_cast<int>(kept), CV_32F, cv::Scalar(0));
  cv::Mat singular;
  double bestScore = 0.0;
  ForEachBandCandidate(k, c, [&](const BandPartition& candidate, int firstChanged) {
    // Rows below firstChanged still hold the previous candidate's means, so candidates must be
    // visited in order.
    for (int band = firstChanged; band < k; ++band) FillBandRow(samples, step, candidate, band, matrix);
    cv::SVD::compute(matrix, singular, cv::SVD::NO_UV);
    // Singular values come in descending order, so index k - 1 is the smallest.
    const double score = std::sqrt(static_cast<double>(singular.at<float>(k - 1)));
    if (score > bestScore) {
      bestScore = score;
      result = candidate;
    }
  });
  if (!(bestScore > 0.0)) {
    PrintMessage(kNoPartitionScores);
    return -1;
  }
  partition = result;
  return 0;
}

}  // namespace unmix::oracle
