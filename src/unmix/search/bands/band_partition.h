#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bright_samples.h"

namespace unmix {

// Band boundaries b0 = 0 < b1 < ... < bK = C; band k is channels b(k) ... b(k+1)-1.
struct BandPartition {
  std::array<int, kMaxComponents + 1> bounds{};
};

// The most band-partition candidates the search holds at once, in its lists
// and in a batch it scores: without a limit every candidate of a cube of ties
// (or of values that are not finite) would be held, C(C - 3k + 2, k - 1) of
// them.
constexpr std::int64_t kHeldCandidates = std::int64_t{1} << 18;

// The preset partition when its splits are set, else the searched one.
// Returns 0, or -1 after printing one line on why no usable partition exists
// (too few channels, no bright sample, fewer kept samples than bands, no
// candidate scoring above 0).
// A preset partition whose boundaries do not ascend inside 0 ... C is
// refused the same way. `partition` is written only on success.
// `readSums` as for CollectBrightSamples; `held` (tests use fewer) as
// kHeldCandidates.
[[nodiscard]] int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition,
                                    MessageSink& messages, const GridBrightness* readSums = nullptr,
                                    std::int64_t held = kHeldCandidates);

// Bytes FindBandPartition holds at its peak for `components` (2 ... 4) on a
// cube of params' sizes, an upper bound, or UINT64_MAX past counting; 0 for
// other counts. Its lists per candidate grow with the channel count to the
// power components - 1 and soon outweigh the cube: the run's memory check
// counts them. Keep it in step with the tables FindBandPartition makes.
std::uint64_t BandPartitionPeakBytes(const UnmixParams& params, int components);

// The partitions the search scores, in its order (first boundary outermost,
// each ascending; every band but the last at least 3 channels wide, the last
// at least 4). `visit(candidate, firstChanged)` gets each candidate and the
// first band whose channels differ from the previous candidate's (0 for the
// first). Returns the number of candidates; 0 for a count outside 2 ... 4.
std::int64_t ForEachBandCandidate(int components, int channels,
                                  const std::function<void(const BandPartition&, int firstChanged)>& visit);

}  // namespace unmix
