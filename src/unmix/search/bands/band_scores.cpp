#include "unmix/search/bands/band_scores.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/parallel.h"
#include "platform/parallel_pass.h"
#include "unmix/core/large_array.h"
#include "unmix/core/unmix_params.h"

// The candidates go in groups of equal start g of band k-2, ascending, and
// their rows come from running sums of the kept samples, the same sums in
// the same order as a row built on its own, so that each is built once and
// only a group's rows are held at a time:
//  - band k-2, channels g ... e-1: one running sum from g for the group;
//  - band k-1, channels b ... C-1: one row for each b, built first;
//  - band 0 of k >= 3, channels 0 ... e-1: one running sum from 0, first;
//  - band 1 of k = 4, channels b ... g-1: a running sum for each b, carried
//    on from group to group.

namespace unmix {
namespace {

constexpr int kLanes = TallSvd::kLanes;

int GroupOf(const ScreenedCandidate& candidate, int k) { return candidate.partition.bounds[k - 2]; }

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
  float* Row(int key) const {
    return values.data() +
           static_cast<std::size_t>(slotOf[static_cast<std::size_t>(key)]) * static_cast<std::size_t>(columns);
  }
  RowRange& Range(int key) { return ranges[static_cast<std::size_t>(slotOf[static_cast<std::size_t>(key)])]; }
  const RowRange& Range(int key) const {
    return ranges[static_cast<std::size_t>(slotOf[static_cast<std::size_t>(key)])];
  }
  std::vector<int> slotOf;
  std::int64_t columns = 0;
  LargeArray<float> values;
  std::vector<RowRange> ranges;
};

// The channels the shared rows are keyed by, over all candidates.
struct RowKeys {
  explicit RowKeys(int c)
      : lastStarts(static_cast<std::size_t>(c + 1)),
        firstEnds(static_cast<std::size_t>(c + 1)),
        middleStarts(static_cast<std::size_t>(c + 1)) {}
  std::vector<char> lastStarts;    // of band k-1
  std::vector<char> firstEnds;     // of band 0, k >= 3
  std::vector<char> middleStarts;  // of band 1, k = 4
  std::size_t widestGroup = 0;     // the most rows of band k-2 a group has
};

RowKeys KeysOf(const std::vector<ScreenedCandidate>& candidates, int k, int c) {
  RowKeys keys(c);
  for (std::size_t first = 0, next = 0; first < candidates.size(); first = next) {
    std::vector<char> ends(static_cast<std::size_t>(c + 1));
    for (next = first; next < candidates.size() && GroupOf(candidates[next], k) == GroupOf(candidates[first], k);
         ++next) {
      const BandPartition& partition = candidates[next].partition;
      keys.lastStarts[static_cast<std::size_t>(partition.bounds[k - 1])] = 1;
      ends[static_cast<std::size_t>(partition.bounds[k - 1])] = 1;
      if (k >= 3) keys.firstEnds[static_cast<std::size_t>(partition.bounds[1])] = 1;
      if (k == 4) keys.middleStarts[static_cast<std::size_t>(partition.bounds[1])] = 1;
    }
    keys.widestGroup =
        std::max<std::size_t>(keys.widestGroup, static_cast<std::size_t>(std::count(ends.begin(), ends.end(), 1)));
  }
  return keys;
}

// Band k-1's rows, each on its own.
void FillLastBandRows(const KeptSamples& kept, int c, const std::vector<char>& lastStarts, RowTable& last) {
  std::vector<int> starts;
  for (int b = 0; b <= c; ++b)
    if (lastStarts[static_cast<std::size_t>(b)] != 0) starts.push_back(b);
  platform::ParallelPieces(static_cast<std::int64_t>(starts.size()), 1,
                           [&](std::int64_t i, std::int64_t, std::int64_t) {
                             const int b = starts[static_cast<std::size_t>(i)];
                             last.Range(b) = FillRow(kept, b, c, last.Row(b));
                           });
}

// Band 0's rows, from one running sum.
void FillFirstBandRows(const KeptSamples& kept, int c, const std::vector<char>& firstEnds, RowTable& firstBand) {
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

// Band 1's rows of four bands, whose running sums stay from group to group.
struct MiddleRows {
  MiddleRows(const std::vector<char>& middleStarts, std::int64_t m, int c)
      : rows(middleStarts, m),
        sums(rows.ranges.size() * static_cast<std::size_t>(m)),
        upTo(static_cast<std::size_t>(c + 1)) {
    for (int b = 0; b <= c; ++b) upTo[static_cast<std::size_t>(b)] = b;
  }
  RowTable rows;
  LargeArray<double> sums;  // one per row, over channels b ... upTo[b]-1
  std::vector<int> upTo;
};

// The rows the groups share, built before the first group.
struct SharedRows {
  RowTable last;
  RowTable firstBand;
  MiddleRows middle;
};

// Carries the middle rows the group's candidates use on to the group's
// start g.
void CarryMiddleRows(const KeptSamples& kept, const std::vector<ScreenedCandidate>& candidates, std::size_t first,
                     std::size_t next, int g, MiddleRows& middle) {
  const std::int64_t m = kept.count;
  std::vector<char> wanted(middle.upTo.size());
  for (std::size_t i = first; i < next; ++i) wanted[static_cast<std::size_t>(candidates[i].partition.bounds[1])] = 1;
  std::vector<int> starts;
  for (int b = 0; b < g; ++b)
    if (wanted[static_cast<std::size_t>(b)] != 0) starts.push_back(b);
  platform::ParallelPieces(
      static_cast<std::int64_t>(starts.size()), 1, [&](std::int64_t i, std::int64_t, std::int64_t) {
        const int b = starts[static_cast<std::size_t>(i)];
        double* sums = middle.sums.data() + static_cast<std::size_t>(middle.rows.slotOf[static_cast<std::size_t>(b)]) *
                                                static_cast<std::size_t>(m);
        AddChannels(kept, middle.upTo[static_cast<std::size_t>(b)], g, sums);
        middle.upTo[static_cast<std::size_t>(b)] = g;
        middle.rows.Range(b) = RowOfSums(sums, m, static_cast<double>(g - b), middle.rows.Row(b));
      });
}

// One group's rows of band k-2, keyed by their end, in `room`.
struct GroupRows {
  std::vector<float*> rowOfEnd;
  std::vector<RowRange> rangeOfEnd;
};

GroupRows FillGroupRows(const KeptSamples& kept, int k, int c, const std::vector<ScreenedCandidate>& candidates,
                        std::size_t first, std::size_t next, int g, const LargeArray<float>& room) {
  GroupRows group;
  group.rowOfEnd.resize(static_cast<std::size_t>(c + 1));
  int lastEnd = g;
  std::size_t slot = 0;
  for (std::size_t i = first; i < next; ++i) {
    const BandPartition& partition = candidates[i].partition;
    float*& row = group.rowOfEnd[static_cast<std::size_t>(partition.bounds[k - 1])];
    if (row == nullptr) row = room.data() + (slot++) * static_cast<std::size_t>(kept.count);
    lastEnd = std::max(lastEnd, partition.bounds[k - 1]);
  }
  group.rangeOfEnd.resize(group.rowOfEnd.size());
  FillRowsParallel(kept, g, lastEnd, group.rowOfEnd, group.rangeOfEnd);
  return group;
}

// Band `band`'s row of a candidate of the group, and its range.
const float* RowOf(const SharedRows& shared, const GroupRows& group, int k, const BandPartition& partition, int band,
                   RowRange& range) {
  if (band == k - 1) {
    range = shared.last.Range(partition.bounds[band]);
    return shared.last.Row(partition.bounds[band]);
  }
  if (band == k - 2) {
    range = group.rangeOfEnd[static_cast<std::size_t>(partition.bounds[band + 1])];
    return group.rowOfEnd[static_cast<std::size_t>(partition.bounds[band + 1])];
  }
  if (band == 0) {
    range = shared.firstBand.Range(partition.bounds[1]);
    return shared.firstBand.Row(partition.bounds[1]);
  }
  range = shared.middle.rows.Range(partition.bounds[1]);
  return shared.middle.rows.Row(partition.bounds[1]);
}

bool Reaches(const ScreenedCandidate& candidate, const std::atomic<double>& largest) {
  return !(candidate.upper < largest.load());
}

// Decomposes the group's candidates first ... next-1, kLanes at a time,
// leaving out a lane group none of whose bounds reaches `largest`, which
// every value found raises. Workers take the lane groups in turn.
void ScoreGroup(const KeptSamples& kept, int k, const std::vector<ScreenedCandidate>& candidates, std::size_t first,
                std::size_t next, const SharedRows& shared, const GroupRows& group,
                std::vector<std::unique_ptr<TallSvd>>& decomposers, std::atomic<double>& largest,
                std::vector<Scored>& scores) {
  const int workers = static_cast<int>(decomposers.size());
  std::atomic<std::size_t> nextCandidate{first};
  const std::int64_t lanesGroups = static_cast<std::int64_t>((next - first + kLanes - 1) / kLanes);
  platform::ParallelPass(std::min<std::int64_t>(workers, lanesGroups), 1, [&](std::int64_t, std::int64_t, int chunk) {
    std::unique_ptr<TallSvd>& svd = decomposers[static_cast<std::size_t>(chunk)];
    for (std::size_t at = nextCandidate.fetch_add(kLanes); at < next; at = nextCandidate.fetch_add(kLanes)) {
      const int count = static_cast<int>(std::min<std::size_t>(kLanes, next - at));
      bool wanted = false;
      for (int l = 0; l < count; ++l) wanted = wanted || Reaches(candidates[at + static_cast<std::size_t>(l)], largest);
      if (!wanted) continue;
      if (!svd) svd = std::make_unique<TallSvd>(k, static_cast<int>(kept.count));
      const float* bandRows[kLanes * kMaxComponents];
      RowRange ranges[kLanes * kMaxComponents];
      for (int l = 0; l < count; ++l)
        for (int band = 0; band < k; ++band)
          bandRows[l * k + band] = RowOf(shared, group, k, candidates[at + static_cast<std::size_t>(l)].partition, band,
                                         ranges[l * k + band]);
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

}  // namespace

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

void ScoreReaching(const KeptSamples& kept, int k, int c, double floor, std::vector<ScreenedCandidate>& candidates,
                   std::vector<std::unique_ptr<TallSvd>>& decomposers, std::vector<Scored>& scores) {
  const std::int64_t m = kept.count;
  std::sort(candidates.begin(), candidates.end(), [&](const ScreenedCandidate& a, const ScreenedCandidate& b) {
    return GroupOf(a, k) < GroupOf(b, k) || (GroupOf(a, k) == GroupOf(b, k) && a.index < b.index);
  });
  scores.assign(candidates.size(), Scored{});

  const RowKeys keys = KeysOf(candidates, k, c);
  SharedRows shared{RowTable(keys.lastStarts, m), RowTable(keys.firstEnds, m), MiddleRows(keys.middleStarts, m, c)};
  FillLastBandRows(kept, c, keys.lastStarts, shared.last);
  if (k >= 3) FillFirstBandRows(kept, c, keys.firstEnds, shared.firstBand);
  const LargeArray<float> groupRoom(keys.widestGroup * static_cast<std::size_t>(m));

  std::atomic<double> largest{floor};
  for (std::size_t first = 0, next = 0; first < candidates.size(); first = next) {
    const int g = GroupOf(candidates[first], k);
    next = first;
    while (next < candidates.size() && GroupOf(candidates[next], k) == g) ++next;
    bool any = false;
    for (std::size_t i = first; i < next && !any; ++i) any = Reaches(candidates[i], largest);
    if (!any) continue;
    const GroupRows group = FillGroupRows(kept, k, c, candidates, first, next, g, groupRoom);
    if (k == 4) CarryMiddleRows(kept, candidates, first, next, g, shared.middle);
    ScoreGroup(kept, k, candidates, first, next, shared, group, decomposers, largest, scores);
  }
}

}  // namespace unmix
