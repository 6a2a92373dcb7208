#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/search/band_screen.h"
#include "platform/parallel_pass.h"
#include "unmix/core/messages.h"
#include "unmix/search/shared_steps.h"
#include "unmix/search/tall_svd.h"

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

// The kept samples (every step-th bright sample) packed channel by channel.
struct KeptSamples {
  LargeArray<double> values;  // channel ch at [ch * count, (ch + 1) * count)
  std::int64_t count = 0;
  bool finite = true;
  const double* Channel(int ch) const { return &values[static_cast<std::size_t>(ch * count)]; }
};

// Values a worker handles at the least.
constexpr std::int64_t kGrainValues = std::int64_t{1} << 16;

// Whether every value is finite; channels are checked independently.
bool AllFinite(const KeptSamples& kept, int channels) {
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainValues / std::max<std::int64_t>(kept.count, 1));
  std::vector<unsigned char> finite(static_cast<std::size_t>(platform::ChunkCount(channels, grain)), 1);
  platform::ParallelPass(channels, grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
    bool allFinite = true;
    for (std::int64_t ch = begin; ch < end; ++ch) {
      const double* row = kept.Channel(static_cast<int>(ch));
      for (std::int64_t j = 0; j < kept.count; ++j) allFinite = allFinite && std::isfinite(row[j]);
    }
    finite[static_cast<std::size_t>(chunk)] = allFinite ? 1 : 0;
  });
  bool all = true;
  for (const unsigned char f : finite) all = all && f != 0;
  return all;
}

// Rows of the partition matrix: each kept sample's mean over channels
// begin ... end-1, summed in channel order from 0 before the division, for
// the ends that have a place in rowOfEnd (null for a row not wanted) up to
// lastEnd, and their ranges into rangeOfEnd. One running sum per sample
// passes through the sum of every end; tiles keep it in cache, and the sums
// run across samples so they vectorise.
// Samples sampleBegin ... sampleEnd-1 only (the rows' other values are left).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void FillRowsFrom(
    const KeptSamples& kept, int begin, int lastEnd, const std::vector<float*>& rowOfEnd,
    std::vector<RowRange>& rangeOfEnd, std::int64_t sampleBegin, std::int64_t sampleEnd) {
  constexpr std::int64_t kTile = 512;
  double sum[kTile];
  for (std::int64_t first = sampleBegin; first < sampleEnd; first += kTile) {
    const std::int64_t n = std::min(kTile, sampleEnd - first);
    for (std::int64_t j = 0; j < n; ++j) sum[j] = 0.0;
    for (int ch = begin; ch < lastEnd; ++ch) {
      const double* v = kept.Channel(ch) + first;
      for (std::int64_t j = 0; j < n; ++j) sum[j] += v[j];
      float* const out = rowOfEnd[static_cast<std::size_t>(ch + 1)];
      if (out == nullptr) continue;
      const double width = ch + 1 - begin;
      float* row = out + first;
      for (std::int64_t j = 0; j < n; ++j) row[j] = static_cast<float>(sum[j] / width);
      RowRange& range = rangeOfEnd[static_cast<std::size_t>(ch + 1)];
      range = Merge(range, RangeOf(row, n));
    }
  }
}

// The one row of channels begin ... end-1 into row; returns its range.
RowRange FillRow(const KeptSamples& kept, int begin, int end, float* row) {
  std::vector<float*> rowOfEnd(static_cast<std::size_t>(end + 1));
  rowOfEnd[static_cast<std::size_t>(end)] = row;
  std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
  FillRowsFrom(kept, begin, end, rowOfEnd, rangeOfEnd, 0, kept.count);
  return rangeOfEnd[static_cast<std::size_t>(end)];
}

// FillRowsFrom over all samples, the samples split among the workers.
void FillRowsParallel(const KeptSamples& kept, int begin, int lastEnd, const std::vector<float*>& rowOfEnd,
                      std::vector<RowRange>& rangeOfEnd) {
  const std::int64_t m = kept.count;
  const std::int64_t grain = std::max<std::int64_t>(2048, kGrainValues / std::max(1, lastEnd - begin));
  std::vector<std::vector<RowRange>> ranges(static_cast<std::size_t>(platform::ChunkCount(m, grain)),
                                            std::vector<RowRange>(rangeOfEnd.size()));
  platform::ParallelPass(m, grain, [&](std::int64_t first, std::int64_t last, int chunk) {
    FillRowsFrom(kept, begin, lastEnd, rowOfEnd, ranges[static_cast<std::size_t>(chunk)], first, last);
  });
  for (const std::vector<RowRange>& part : ranges)
    for (std::size_t end = 0; end < part.size(); ++end) rangeOfEnd[end] = Merge(rangeOfEnd[end], part[end]);
}

// sums[j] += channel ch of sample j for ch = from ... to-1, in channel order:
// a running sum carried on from one row's end to a later one.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void AddChannels(const KeptSamples& kept, int from, int to,
                                                                            double* sums) {
  for (int ch = from; ch < to; ++ch) {
    const double* v = kept.Channel(ch);
    for (std::int64_t j = 0; j < kept.count; ++j) sums[j] += v[j];
  }
}

// The row of those sums over `width` channels; returns its range.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] RowRange RowOfSums(const double* sums, std::int64_t m,
                                                                              double width, float* row) {
  for (std::int64_t j = 0; j < m; ++j) row[j] = static_cast<float>(sums[j] / width);
  return RangeOf(row, m);
}

// A candidate with a bound that no exact score of it can exceed.
struct ScreenedCandidate {
  BandPartition partition;
  std::int64_t index = 0;  // place in candidate order, for ties
  double upper = 0.0;      // >= the smallest singular value cv::SVD returns
  double likely = 0.0;     // below it unless the errors bounded above conspire
};

// Runs a worker bounds at the least.
constexpr std::int64_t kGrainRuns = 16;

constexpr int kLanes = TallSvd::kLanes;

struct Scored {
  double score = 0.0;
  float singular = 0.0f;
  bool done = false;
};

// The smallest singular values of up to kLanes candidates whose rows are
// built here, side by side.
void DecomposeFresh(const KeptSamples& kept, int k, const BandPartition* const* candidates, int count, TallSvd& svd,
                    float* smallest) {
  LargeArray<float> rows(static_cast<std::size_t>(count * k) * static_cast<std::size_t>(kept.count));
  const float* bandRows[kLanes * kMaxComponents];
  RowRange ranges[kLanes * kMaxComponents];
  for (int at = 0; at < count * k; ++at) {
    float* row = rows.data() + static_cast<std::size_t>(at) * static_cast<std::size_t>(kept.count);
    const BandPartition& candidate = *candidates[at / k];
    ranges[at] = FillRow(kept, candidate.bounds[at % k], candidate.bounds[at % k + 1], row);
    bandRows[at] = row;
  }
  svd.SmallestSingular(bandRows, count, smallest, ranges);
}

// Rows for one kind of band, one slot per channel it is keyed by.
struct RowTable {
  RowTable(const std::vector<char>& wanted, std::int64_t m) : slotOf(wanted.size(), -1) {
    int slots = 0;
    for (std::size_t key = 0; key < wanted.size(); ++key)
      if (wanted[key] != 0) slotOf[key] = slots++;
    columns = m;
    values = LargeArray<float>(static_cast<std::size_t>(slots) * static_cast<std::size_t>(m));
    ranges.resize(static_cast<std::size_t>(slots));
  }
  float* Row(int key) {
    return values.data() + static_cast<std::size_t>(slotOf[static_cast<std::size_t>(key)]) * static_cast<std::size_t>(columns);
  }
  RowRange& Range(int key) { return ranges[static_cast<std::size_t>(slotOf[static_cast<std::size_t>(key)])]; }
  std::vector<int> slotOf;
  std::int64_t columns = 0;
  LargeArray<float> values;
  std::vector<RowRange> ranges;
};

// Scores the candidates, every one whose bound reaches the largest singular
// value found so far (at first `floor`, itself a value some candidate
// has); scores[i] is candidates[i]'s. Reorders the candidates.
//
// A candidate left out has a value at most its bound, below a value found,
// so it can neither be the best nor tie with it. Which ones are left out
// depends on the timing of the workers; the best does not.
//
// The candidates go in groups of equal start g of band k-2, ascending, and
// their rows come from running sums of the kept samples, the same sums in
// the same order as a row built on its own, so that each is built once and
// only a group's rows are held at a time:
//  - band k-2, channels g ... e-1: one running sum from g for the group;
//  - band k-1, channels b ... C-1: one row for each b, built first;
//  - band 0 of k >= 3, channels 0 ... e-1: one running sum from 0, first;
//  - band 1 of k = 4, channels b ... g-1: a running sum for each b, carried
//    on from group to group.
// decomposers: one per worker, null until needed.
void ScoreReaching(const KeptSamples& kept, int k, int c, double floor, std::vector<ScreenedCandidate>& candidates,
                   std::vector<std::unique_ptr<TallSvd>>& decomposers, std::vector<Scored>& scores) {
  const std::int64_t m = kept.count;
  const auto groupOf = [k](const ScreenedCandidate& candidate) { return candidate.partition.bounds[k - 2]; };
  std::sort(candidates.begin(), candidates.end(), [&](const ScreenedCandidate& a, const ScreenedCandidate& b) {
    return groupOf(a) < groupOf(b) || (groupOf(a) == groupOf(b) && a.index < b.index);
  });
  scores.assign(candidates.size(), Scored{});

  std::vector<char> lastStarts(static_cast<std::size_t>(c + 1));
  std::vector<char> firstEnds(static_cast<std::size_t>(c + 1));
  std::vector<char> middleStarts(static_cast<std::size_t>(c + 1));
  std::size_t widestGroup = 0;
  for (std::size_t first = 0, next = 0; first < candidates.size(); first = next) {
    std::vector<char> ends(static_cast<std::size_t>(c + 1));
    for (next = first; next < candidates.size() && groupOf(candidates[next]) == groupOf(candidates[first]); ++next) {
      const BandPartition& partition = candidates[next].partition;
      lastStarts[static_cast<std::size_t>(partition.bounds[k - 1])] = 1;
      ends[static_cast<std::size_t>(partition.bounds[k - 1])] = 1;
      if (k >= 3) firstEnds[static_cast<std::size_t>(partition.bounds[1])] = 1;
      if (k == 4) middleStarts[static_cast<std::size_t>(partition.bounds[1])] = 1;
    }
    widestGroup = std::max<std::size_t>(widestGroup, static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 1)));
  }

  RowTable last(lastStarts, m);
  {
    std::vector<int> starts;
    for (int b = 0; b <= c; ++b)
      if (lastStarts[static_cast<std::size_t>(b)] != 0) starts.push_back(b);
    platform::ParallelPieces(static_cast<std::int64_t>(starts.size()), 1, [&](std::int64_t i, std::int64_t, std::int64_t) {
      const int b = starts[static_cast<std::size_t>(i)];
      last.Range(b) = FillRow(kept, b, c, last.Row(b));
    });
  }
  RowTable firstBand(firstEnds, m);
  if (k >= 3) {
    std::vector<float*> rowOfEnd(static_cast<std::size_t>(c + 1));
    int lastEnd = 0;
    for (int e = 0; e <= c; ++e) {
      if (firstEnds[static_cast<std::size_t>(e)] == 0) continue;
      rowOfEnd[static_cast<std::size_t>(e)] = firstBand.Row(e);
      lastEnd = e;
    }
    std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
    FillRowsParallel(kept, 0, lastEnd, rowOfEnd, rangeOfEnd);
    for (int e = 0; e <= c; ++e)
      if (firstEnds[static_cast<std::size_t>(e)] != 0) firstBand.Range(e) = rangeOfEnd[static_cast<std::size_t>(e)];
  }
  RowTable middle(middleStarts, m);
  const std::size_t middleCount = middle.ranges.size();
  LargeArray<double> middleSums(middleCount * static_cast<std::size_t>(m));
  std::vector<int> middleUpTo(static_cast<std::size_t>(c + 1));
  for (int b = 0; b <= c; ++b) middleUpTo[static_cast<std::size_t>(b)] = b;
  LargeArray<float> groupRows(widestGroup * static_cast<std::size_t>(m));

  const int workers = static_cast<int>(decomposers.size());
  std::atomic<double> largest{floor};
  for (std::size_t first = 0, next = 0; first < candidates.size(); first = next) {
    const int g = groupOf(candidates[first]);
    next = first;
    while (next < candidates.size() && groupOf(candidates[next]) == g) ++next;
    const auto reaches = [&](std::size_t i) { return !(candidates[i].upper < largest.load()); };
    bool any = false;
    for (std::size_t i = first; i < next && !any; ++i) any = reaches(i);
    if (!any) continue;

    // The group's rows of band k-2 and, for four bands, of band 1.
    std::vector<float*> rowOfEnd(static_cast<std::size_t>(c + 1));
    std::vector<char> middleWanted(static_cast<std::size_t>(c + 1));
    int lastEnd = g;
    std::size_t slot = 0;
    for (std::size_t i = first; i < next; ++i) {
      const BandPartition& partition = candidates[i].partition;
      float*& row = rowOfEnd[static_cast<std::size_t>(partition.bounds[k - 1])];
      if (row == nullptr) row = groupRows.data() + (slot++) * static_cast<std::size_t>(m);
      lastEnd = std::max(lastEnd, partition.bounds[k - 1]);
      if (k == 4) middleWanted[static_cast<std::size_t>(partition.bounds[1])] = 1;
    }
    std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
    FillRowsParallel(kept, g, lastEnd, rowOfEnd, rangeOfEnd);
    if (k == 4) {
      std::vector<int> starts;
      for (int b = 0; b < g; ++b)
        if (middleWanted[static_cast<std::size_t>(b)] != 0) starts.push_back(b);
      platform::ParallelPieces(static_cast<std::int64_t>(starts.size()), 1, [&](std::int64_t i, std::int64_t, std::int64_t) {
        const int b = starts[static_cast<std::size_t>(i)];
        double* sums = middleSums.data() +
                       static_cast<std::size_t>(middle.slotOf[static_cast<std::size_t>(b)]) * static_cast<std::size_t>(m);
        AddChannels(kept, middleUpTo[static_cast<std::size_t>(b)], g, sums);
        middleUpTo[static_cast<std::size_t>(b)] = g;
        middle.Range(b) = RowOfSums(sums, m, static_cast<double>(g - b), middle.Row(b));
      });
    }

    const auto rowOf = [&](const BandPartition& partition, int band, RowRange& range) -> const float* {
      if (band == k - 1) {
        range = last.Range(partition.bounds[band]);
        return last.Row(partition.bounds[band]);
      }
      if (band == k - 2) {
        range = rangeOfEnd[static_cast<std::size_t>(partition.bounds[band + 1])];
        return rowOfEnd[static_cast<std::size_t>(partition.bounds[band + 1])];
      }
      if (band == 0) {
        range = firstBand.Range(partition.bounds[1]);
        return firstBand.Row(partition.bounds[1]);
      }
      range = middle.Range(partition.bounds[1]);
      return middle.Row(partition.bounds[1]);
    };
    // Workers take kLanes candidates at a time.
    std::atomic<std::size_t> nextCandidate{first};
    const std::int64_t lanesGroups = static_cast<std::int64_t>((next - first + kLanes - 1) / kLanes);
    platform::ParallelPass(std::min<std::int64_t>(workers, lanesGroups), 1, [&](std::int64_t, std::int64_t, int chunk) {
      std::unique_ptr<TallSvd>& svd = decomposers[static_cast<std::size_t>(chunk)];
      for (std::size_t at = nextCandidate.fetch_add(kLanes); at < next; at = nextCandidate.fetch_add(kLanes)) {
        const int count = static_cast<int>(std::min<std::size_t>(kLanes, next - at));
        bool wanted = false;
        for (int l = 0; l < count; ++l) wanted = wanted || reaches(at + static_cast<std::size_t>(l));
        if (!wanted) continue;
        if (!svd) svd = std::make_unique<TallSvd>(k, static_cast<int>(m));
        const float* bandRows[kLanes * kMaxComponents];
        RowRange ranges[kLanes * kMaxComponents];
        for (int l = 0; l < count; ++l)
          for (int band = 0; band < k; ++band)
            bandRows[l * k + band] = rowOf(candidates[at + static_cast<std::size_t>(l)].partition, band, ranges[l * k + band]);
        float smallest[kLanes];
        svd->SmallestSingular(bandRows, count, smallest, ranges);
        for (int l = 0; l < count; ++l) {
          scores[at + static_cast<std::size_t>(l)] = {std::sqrt(static_cast<double>(smallest[l])), smallest[l], true};
          const double value = smallest[l];
          for (double seen = largest.load(); value > seen && !largest.compare_exchange_weak(seen, value);) {
          }
        }
      }
    });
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
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  KeptSamples packed;
  std::int64_t bright = 0;
  if (CollectEveryStepthBrightSample(params, channels, step, packed.values, bright, packed.count) != 0) return -1;
  if (bright == 0) {
    PrintMessage(kNoBrightSampleForBands);
    return -1;
  }
  const std::int64_t kept = packed.count;
  if (kept < k) {
    PrintMessage(TooFewBandSamplesMessage(kept, k));
    return -1;
  }
  packed.finite = AllFinite(packed, c);

  std::vector<std::unique_ptr<TallSvd>> decomposers(static_cast<std::size_t>(std::max(platform::WorkerCount(), 1)));
  // The candidates that may be best, with a value some candidate has.
  std::vector<ScreenedCandidate> reaching;
  double floor = 0.0;
  if (packed.finite) {
    const BandScreen screen(packed.values.data(), kept, k, c);
    const std::vector<CandidateRun> runs = CandidateRuns(k, c);
    const auto runCount = static_cast<std::int64_t>(runs.size());
    // First the few candidates likeliest to score best (earlier first among
    // equals, so that the choice does not depend on the pieces), and with
    // them every candidate whose bound reaches the best likely value so far;
    // the pieces share that value after each run, so that few are kept.
    const auto likelier = [](const ScreenedCandidate& a, const ScreenedCandidate& b) {
      return a.likely > b.likely || (a.likely == b.likely && a.index < b.index);
    };
    struct Piece {
      std::vector<ScreenedCandidate> likeliest;
      std::vector<ScreenedCandidate> reaching;
      double threshold = -std::numeric_limits<double>::infinity();
    };
    std::vector<Piece> pieces(static_cast<std::size_t>(platform::PieceCount(runCount, kGrainRuns)));
    std::atomic<double> sharedThreshold{-std::numeric_limits<double>::infinity()};
    platform::ParallelPieces(runCount, kGrainRuns, [&](std::int64_t first, std::int64_t last, std::int64_t at) {
      Piece& piece = pieces[static_cast<std::size_t>(at)];
      for (std::int64_t r = first; r < last; ++r) {
        piece.threshold = std::max(piece.threshold, sharedThreshold.load());
        screen.BoundRun(runs[static_cast<std::size_t>(r)], [&](const BandPartition& candidate, std::int64_t index,
                                                               const BandScreen::Bound& bound) {
          const ScreenedCandidate entry{candidate, index, bound.upper, bound.likely};
          piece.threshold = std::max(piece.threshold, bound.likely);
          if (!(bound.upper < piece.threshold)) piece.reaching.push_back(entry);
          std::vector<ScreenedCandidate>& best = piece.likeliest;
          if (best.size() == kLanes && !likelier(entry, best.back())) return;
          best.insert(std::upper_bound(best.begin(), best.end(), entry, likelier), entry);
          if (best.size() > kLanes) best.pop_back();
        });
        for (double seen = sharedThreshold.load();
             piece.threshold > seen && !sharedThreshold.compare_exchange_weak(seen, piece.threshold);) {
        }
      }
      // What an earlier run kept below a later threshold.
      std::erase_if(piece.reaching, [&](const ScreenedCandidate& entry) { return entry.upper < piece.threshold; });
    });
    std::vector<ScreenedCandidate> likeliest;
    for (const Piece& piece : pieces) likeliest.insert(likeliest.end(), piece.likeliest.begin(), piece.likeliest.end());
    std::sort(likeliest.begin(), likeliest.end(), likelier);
    if (likeliest.size() > kLanes) likeliest.resize(kLanes);
    // Their exact values: the best of all is at least the largest of them,
    // so a candidate whose bound is below it can never be chosen.
    if (!likeliest.empty()) {
      const BandPartition* candidates[kLanes];
      for (std::size_t l = 0; l < likeliest.size(); ++l) candidates[l] = &likeliest[l].partition;
      float smallest[kLanes];
      decomposers[0] = std::make_unique<TallSvd>(k, static_cast<int>(kept));
      DecomposeFresh(packed, k, candidates, static_cast<int>(likeliest.size()), *decomposers[0], smallest);
      for (std::size_t l = 0; l < likeliest.size(); ++l) floor = std::max(floor, static_cast<double>(smallest[l]));
    }
    // A piece left out only bounds below its own last threshold; when that
    // is above the floor (the errors conspired), the candidates are bounded
    // again against the floor.
    bool complete = true;
    for (const Piece& piece : pieces) complete = complete && !(floor < piece.threshold);
    for (Piece& piece : pieces) {
      for (const ScreenedCandidate& candidate : piece.reaching)
        if (!(candidate.upper < floor)) reaching.push_back(candidate);
      std::vector<ScreenedCandidate>().swap(piece.reaching);
    }
    if (!complete) {
      reaching.clear();
      std::vector<std::vector<ScreenedCandidate>> ofPiece(pieces.size());
      platform::ParallelPieces(runCount, kGrainRuns, [&](std::int64_t first, std::int64_t last, std::int64_t at) {
        for (std::int64_t r = first; r < last; ++r) {
          screen.BoundRun(runs[static_cast<std::size_t>(r)], [&](const BandPartition& candidate, std::int64_t index,
                                                                 const BandScreen::Bound& bound) {
            if (!(bound.upper < floor))
              ofPiece[static_cast<std::size_t>(at)].push_back({candidate, index, bound.upper, bound.likely});
          });
        }
      });
      for (const auto& part : ofPiece) reaching.insert(reaching.end(), part.begin(), part.end());
    }
  } else {
    // Values that are not finite defeat the bounds: every candidate is
    // scored, with a bound that never leaves it out.
    ForEachBandCandidate(k, c, [&](const BandPartition& candidate, int) {
      reaching.push_back({candidate, static_cast<std::int64_t>(reaching.size()),
                          std::numeric_limits<double>::infinity(), 0.0});
    });
  }

  std::vector<Scored> scores;
  ScoreReaching(packed, k, c, floor, reaching, decomposers, scores);
  // The greatest score, the earliest candidate among equal ones, as a scan
  // in candidate order keeping the first best finds it.
  double bestScore = 0.0;
  std::int64_t bestIndex = -1;
  for (std::size_t i = 0; i < reaching.size(); ++i) {
    if (!scores[i].done) continue;
    const double value = scores[i].score;
    if (value > bestScore || (value == bestScore && bestIndex >= 0 && reaching[i].index < bestIndex)) {
      bestScore = value;
      bestIndex = reaching[i].index;
      result = reaching[i].partition;
    }
  }
  if (!(bestScore > 0.0)) {
    PrintMessage(kNoPartitionScores);
    return -1;
  }
  partition = result;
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
  // not finite): the pieces' lists, the merged list at twice its size while
  // it grows, then a score each.
  const Wide perCandidate = 3 * sizeof(ScreenedCandidate) + sizeof(Scored);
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
  const Wide total = perCandidate * candidates + perPair * pairs + sizeof(double) * static_cast<Wide>(c) * kept +
                     rows + workers * perWorker;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

}  // namespace unmix
