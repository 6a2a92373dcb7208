#include "unmix/search/bands/band_partition.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/search/bands/band_candidates.h"
#include "unmix/search/bands/band_rows.h"
#include "unmix/search/bands/band_scores.h"
#include "unmix/search/bands/tall_svd.h"
#include "unmix/search/bright_samples.h"

namespace unmix {
namespace {

// Every band but the last needs at least 3 channels, the last at least 4.
void EnumerateFrom(int level, int components, int channels, BandPartition& candidate, int& firstChanged,
                   std::int64_t& count, const std::function<void(const BandPartition&, int)>& visit) {
  // components never exceeds kMaxComponents (the caller checks); saying so
  // here keeps the unrolled recursion inside the bounds array.
  if (level >= components || level >= kMaxComponents) {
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

// The preset splits as the partition; -1 (with a message) when a band
// would be empty or reversed, as it would divide by its channel count of 0
// later.
int PresetPartition(const UnmixParams& params, BandPartition& partition, MessageSink& messages) {
  const int k = params.components;
  BandPartition result;
  result.bounds[k] = params.channels;
  const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
  for (int i = 1; i < k; ++i) result.bounds[i] = splits[i - 1];
  for (int i = 0; i < k; ++i) {
    if (result.bounds[i] >= result.bounds[i + 1]) {
      messages.Print(BadPresetBandsMessage(params.channels, k));
      return -1;
    }
  }
  partition = result;
  return 0;
}

// Every bandSampleStep-th bright sample into `kept`; -1 (with a message)
// when there are too few for the bands or memory cannot be had.
int KeepSamples(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums, KeptSamples& kept,
                MessageSink& messages) {
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  std::int64_t bright = 0;
  if (CollectEveryStepthBrightSample(params, channels, step, kept.values, bright, kept.count, messages, readSums) != 0)
    return -1;
  if (bright == 0) {
    messages.Print(kNoBrightSampleForBands);
    return -1;
  }
  if (kept.count < params.components) {
    messages.Print(TooFewBandSamplesMessage(kept.count, params.components));
    return -1;
  }
  kept.finite = AllFinite(kept, params.channels);
  return 0;
}

// The candidate with the greatest score, the earliest among equal ones, as
// a scan in candidate order keeping the first best finds it, whatever the
// order the batches come in.
struct BestPartition {
  double score = 0.0;
  std::int64_t index = -1;
  BandPartition partition;

  void Consider(const std::vector<ScreenedCandidate>& candidates, const std::vector<Scored>& scores) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!scores[i].done) continue;
      const double value = scores[i].score;
      if (value > score || (value == score && index >= 0 && candidates[i].index < index)) {
        score = value;
        index = candidates[i].index;
        partition = candidates[i].partition;
      }
    }
  }
};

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

int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition,
                      MessageSink& messages, const GridBrightness* readSums, std::int64_t held) {
  if (UsesPreset(params)) return PresetPartition(params, partition, messages);
  const int k = params.components;
  const int c = params.channels;
  if (c < 3 * k + 1) {
    messages.Print(TooFewChannelsForBandsMessage(c, k));
    return -1;
  }
  KeptSamples kept;
  if (KeepSamples(params, channels, readSums, kept, messages) != 0) return -1;

  // One decomposer per worker; the screen's serves the first.
  std::vector<std::unique_ptr<TallSvd>> decomposers(static_cast<std::size_t>(std::max(platform::WorkerCount(), 1)));
  BestPartition best;
  const BatchScorer score = [&](std::vector<ScreenedCandidate>& batch, double floor) {
    if (batch.empty()) return floor;
    std::vector<Scored> scores;
    ScoreReaching(kept, k, c, floor, batch, decomposers, scores);
    best.Consider(batch, scores);
    double largest = floor;
    for (const Scored& scored : scores)
      if (scored.done) largest = std::max(largest, static_cast<double>(scored.singular));
    return largest;
  };
  if (kept.finite) {
    ScreenCandidates(kept, k, c, decomposers[0], held, score);
  } else {
    EveryCandidate(k, c, held, score);
  }
  if (!(best.score > 0.0)) {
    messages.Print(kNoPartitionScores);
    return -1;
  }
  partition = best.partition;
  return 0;
}

std::uint64_t BandPartitionPeakBytes(const UnmixParams& params, int components) {
  __extension__ using Wide = unsigned __int128;
  const int k = components;
  const std::int64_t c = params.channels;
  if (k < 2 || k > kMaxComponents || c < 3 * k + 1) return 0;
  // Candidates: the k widths beyond the narrowest bands allowed add up to
  // s = c - 3k - 1, so there are C(s + k - 1, k - 1) of them.
  const Wide s = static_cast<Wide>(c - 3 * k - 1);
  Wide candidates = 1;
  for (int i = 1; i < k; ++i) candidates = candidates * (s + static_cast<Wide>(i)) / static_cast<Wide>(i);
  // Every candidate may reach the floor (a cube of ties, or values that are
  // not finite), but at most kHeldCandidates (and one per worker that passes
  // the limit at the same time) are held at once: the pieces' lists, the
  // merged list at twice its size while it grows, then a score each.
  const Wide perCandidate = 3 * sizeof(ScreenedCandidate) + sizeof(Scored);
  const Wide workerCount = static_cast<Wide>(std::max(platform::WorkerCount(), 1));
  candidates = std::min(candidates, static_cast<Wide>(kHeldCandidates) + workerCount);
  // The screen's tables, about two doubles per pair of channels.
  const Wide pairs = static_cast<Wide>(c + 1) * static_cast<Wide>(c + 1);
  const Wide perPair = 2 * sizeof(double) + sizeof(std::pair<int, int>);
  // Kept samples: every bandSampleStep-th sample of the grid at most.
  const Wide step = static_cast<Wide>(params.sampleStep > 0 ? params.sampleStep : 1);
  const Wide bandStep = static_cast<Wide>(params.bandSampleStep > 0 ? params.bandSampleStep : 1);
  const Wide width = static_cast<Wide>(std::max(params.width, 0));
  const Wide height = static_cast<Wide>(std::max(params.height, 0));
  const Wide grid = ((width + step - 1) / step) * ((height + step - 1) / step);
  const Wide kept = (grid + bandStep - 1) / bandStep;
  // Row tables keyed by channel: the last and first bands' rows, the middle
  // band's rows and running sums, one group's rows.
  const Wide rows = static_cast<Wide>(c + 1) * kept * (3 * sizeof(float) + sizeof(double) + sizeof(float));
  // Each worker's decomposer and fresh rows (eight lanes of k rows each).
  const Wide workers = static_cast<Wide>(std::max(platform::WorkerCount(), 1));
  const Wide perWorker = 2 * sizeof(float) * TallSvd::kLanes * static_cast<Wide>(k) * kept;
  const Wide total = perCandidate * candidates + perPair * pairs + sizeof(double) * static_cast<Wide>(c) * kept + rows +
                     workers * perWorker;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

}  // namespace unmix
