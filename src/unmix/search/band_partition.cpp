#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "unmix/driver/messages.h"
#include "unmix/search/search_messages.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

// Every band but the last needs at least 3 channels, the last at least 4.
void EnumerateFrom(int level, int components, int channels, BandPartition& candidate, int& firstChanged,
                   std::int64_t& count, const std::function<void(const BandPartition&, int)>& visit) {
  if (level == components) {
    visit(candidate, firstChanged);
    firstChanged = components;
    ++count;
    return;
  }
  const int first = level == 1 ? 3 : candidate.bounds[level - 1] + 3;
  const int end = channels - 3 * (components - level);
  for (int b = first; b < end; ++b) {
    candidate.bounds[level] = b;
    if (level - 1 < firstChanged) firstChanged = level - 1;
    EnumerateFrom(level + 1, components, channels, candidate, firstChanged, count, visit);
  }
}

bool UsesPreset(const UnmixParams& params) {
  switch (params.components) {
    case 2: return params.presetBandSplit1 != 0;
    case 3: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0;
    case 4: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0 && params.presetBandSplit3 != 0;
    default: return false;
  }
}

// Row `band` of the partition matrix: each kept sample's mean root-scaled
// value over the band, summed in channel order before the division.
void FillBandRow(const BrightSamples& samples, int step, const BandPartition& candidate, int band, cv::Mat& matrix) {
  const int begin = candidate.bounds[band];
  const int end = candidate.bounds[band + 1];
  auto* row = matrix.ptr<float>(band);
  for (int c = 0; c < matrix.cols; ++c) {
    const std::int64_t sample = static_cast<std::int64_t>(c) * step;
    double sum = 0.0;
    for (int ch = begin; ch < end; ++ch) sum += samples.matrix[ch][sample];
    row[c] = static_cast<float>(sum / (end - begin));
  }
}

}  // namespace

std::int64_t ForEachBandCandidate(int components, int channels,
                                  const std::function<void(const BandPartition&, int)>& visit) {
  if (components < 2 || components > kMaxComponents) return 0;
  BandPartition candidate;
  candidate.bounds[components] = channels;
  int firstChanged = 0;
  std::int64_t count = 0;
  EnumerateFrom(1, components, channels, candidate, firstChanged, count, visit);
  return count;
}

int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition) {
  const int k = params.components;
  const int c = params.channels;
  BandPartition result;
  result.bounds[k] = c;
  if (UsesPreset(params)) {
    const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
    for (int i = 1; i < k; ++i) result.bounds[i] = splits[i - 1];
    // An empty or reversed band would divide by its channel count of 0 later.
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
    PrintMessage(kNoBrightSample);
    return -1;
  }
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  const std::int64_t kept = (samples.count + step - 1) / step;
  if (kept < k) {
    PrintMessage(TooFewBandSamplesMessage(kept, k));
    return -1;
  }

  // One matrix and one singular-value output for all candidates; only the
  // rows of bands that moved since the previous candidate are refilled.
  cv::Mat matrix(k, static_cast<int>(kept), CV_32F, cv::Scalar(0));
  cv::Mat singular;
  double bestScore = 0.0;
  ForEachBandCandidate(k, c, [&](const BandPartition& candidate, int firstChanged) {
    for (int band = firstChanged; band < k; ++band) FillBandRow(samples, step, candidate, band, matrix);
    cv::SVD::compute(matrix, singular, cv::SVD::NO_UV);
    const double score = std::sqrt(static_cast<double>(singular.at<float>(k - 1)));
    // Strictly greater: among equal scores the first candidate stays.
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

}  // namespace unmix
