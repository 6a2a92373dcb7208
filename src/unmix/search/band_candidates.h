#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "unmix/search/band_partition.h"
#include "unmix/search/band_rows.h"
#include "unmix/search/tall_svd.h"

namespace unmix {

// A candidate with a bound that no exact score of it can exceed.
struct ScreenedCandidate {
  BandPartition partition;
  std::int64_t index = 0;  // place in candidate order, for ties
  double upper = 0.0;      // >= the smallest singular value cv::SVD returns
  double likely = 0.0;     // below it unless the errors bounded above conspire
};

// The candidates that may score best, the kept samples being finite: every
// one whose bound reaches `floor`, the largest exact value of the few likeliest
// (0 when there are none), in candidate order. `decomposer`, null on entry, is
// the one made for them. Throws std::bad_alloc when memory cannot be had.
std::vector<ScreenedCandidate> ScreenCandidates(const KeptSamples& kept, int components, int channels,
                                                std::unique_ptr<TallSvd>& decomposer, double& floor);

// Every candidate, with a bound that never leaves it out: values that are not
// finite defeat the bounds.
std::vector<ScreenedCandidate> EveryCandidate(int components, int channels);

}  // namespace unmix
