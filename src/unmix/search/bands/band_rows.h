#pragma once

#include <cstdint>
#include <vector>

#include "unmix/core/large_array.h"
#include "unmix/search/bands/tall_svd.h"

namespace unmix {

// The kept samples (every step-th bright sample) packed channel by channel.
struct KeptSamples {
  LargeArray<double> values;  // channel ch at [ch * count, (ch + 1) * count)
  std::int64_t count = 0;
  bool finite = true;
  const double* Channel(int ch) const { return &values[static_cast<std::size_t>(ch * count)]; }
};

// Whether every value of the first `channels` channels is finite.
bool AllFinite(const KeptSamples& kept, int channels);

// A band's row is each kept sample's mean over the band's channels, summed
// in channel order from the band's first channel and divided once, then
// rounded to float. Every way of building it below gives the same floats.

// The one row of channels begin ... end-1 into row (kept.count floats);
// returns its range.
RowRange FillRow(const KeptSamples& kept, int begin, int end, float* row);

// The rows of channels begin ... e-1 for every end e that has a place in
// rowOfEnd (null for a row not wanted) up to lastEnd, their ranges into
// rangeOfEnd (merged with what is there): one running sum per sample passes
// through them all, the samples split among the workers.
void FillRowsParallel(const KeptSamples& kept, int begin, int lastEnd, const std::vector<float*>& rowOfEnd,
                      std::vector<RowRange>& rangeOfEnd);

// sums[j] += channel ch of sample j for ch = from ... to-1, in channel order:
// a running sum carried on from one row's end to a later one.
void AddChannels(const KeptSamples& kept, int from, int to, double* sums);

// The row of those sums over `width` channels (m of them); returns its range.
RowRange RowOfSums(const double* sums, std::int64_t m, double width, float* row);

}  // namespace unmix
