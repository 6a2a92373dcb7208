#include "unmix/search/bands/band_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"

namespace unmix {
namespace {

// Values a worker handles at the least.
constexpr std::int64_t kGrainValues = std::int64_t{1} << 16;

// FillRowsParallel's work for samples sampleBegin ... sampleEnd-1 (the rows'
// other values are left). Tiles keep the running sums in cache, and the sums
// run across samples so they vectorise.
UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void FillRowsFrom(const KeptSamples& kept, int begin, int lastEnd, const std::vector<float*>& rowOfEnd,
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

}  // namespace

bool AllFinite(const KeptSamples& kept, int channels) {
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainValues / std::max<std::int64_t>(kept.count, 1));
  // A struct, not a bool: each chunk's own byte, where a vector<bool> would
  // pack the chunks' flags into one word.
  struct Finite {
    bool all = true;
  };
  // Channels are checked independently; a chunk with a value that is not
  // finite outranks one without.
  return platform::BestOfChunks(
             channels, grain, Finite{},
             [&](std::int64_t begin, std::int64_t end, Finite& finite) {
               bool allFinite = true;
               for (std::int64_t ch = begin; ch < end; ++ch) {
                 const double* row = kept.Channel(static_cast<int>(ch));
                 for (std::int64_t j = 0; j < kept.count; ++j) allFinite = allFinite && std::isfinite(row[j]);
               }
               finite.all = allFinite;
             },
             [](const Finite& chunk, const Finite& best) { return best.all && !chunk.all; })
      .all;
}

RowRange FillRow(const KeptSamples& kept, int begin, int end, float* row) {
  std::vector<float*> rowOfEnd(static_cast<std::size_t>(end + 1));
  rowOfEnd[static_cast<std::size_t>(end)] = row;
  std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
  FillRowsFrom(kept, begin, end, rowOfEnd, rangeOfEnd, 0, kept.count);
  return rangeOfEnd[static_cast<std::size_t>(end)];
}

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

UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void AddChannels(const KeptSamples& kept, int from, int to, double* sums) {
  for (int ch = from; ch < to; ++ch) {
    const double* v = kept.Channel(ch);
    for (std::int64_t j = 0; j < kept.count; ++j) sums[j] += v[j];
  }
}

UNMIX_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
RowRange RowOfSums(const double* sums, std::int64_t m, double width, float* row) {
  for (std::int64_t j = 0; j < m; ++j) row[j] = static_cast<float>(sums[j] / width);
  return RangeOf(row, m);
}

}  // namespace unmix
