#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "unmix/search/bands/band_partition.h"
#include "unmix/search/bands/band_rows.h"
#include "unmix/search/bands/tall_svd.h"

namespace unmix {

// A candidate with a bound that no exact score of it can exceed.
struct ScreenedCandidate {
  BandPartition partition;
  std::int64_t index = 0;  // place in candidate order, for ties
  double upper = 0.0;      // >= the smallest singular value cv::SVD returns
  double likely = 0.0;     // below it unless the errors bounded above conspire
};

// Scores a batch of candidates against `floor`, a singular value some
// candidate has; returns the largest value known after it (at least `floor`).
// May reorder the batch.
using BatchScorer = std::function<double(std::vector<ScreenedCandidate>& batch, double floor)>;

// Hands `score` every candidate that may score best, the kept samples being
// finite, in batches of at most `held` (kHeldCandidates): each one whose bound reaches
// the floor, at first the largest exact value of the few likeliest (0 when
// there are none), then the largest value scored so far. A candidate left out
// has a value below one some candidate has. `decomposer`, null on entry, is
// the one made for the likeliest. Throws std::bad_alloc when memory cannot
// be had.
void ScreenCandidates(const KeptSamples& kept, int components, int channels, std::unique_ptr<TallSvd>& decomposer,
                      std::int64_t held, const BatchScorer& score);

// Every candidate, in batches of at most `held`, with a bound that
// never leaves it out: values that are not finite defeat the bounds.
void EveryCandidate(int components, int channels, std::int64_t held, const BatchScorer& score);

}  // namespace unmix
