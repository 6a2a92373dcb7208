#pragma once

#include <memory>
#include <vector>

#include "unmix/search/bands/band_candidates.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/bands/band_rows.h"
#include "unmix/search/bands/tall_svd.h"

namespace unmix {

// A candidate's exact score: the square root of the smallest singular value
// of its band rows, as cv::SVD gives it.
struct Scored {
  double score = 0.0;
  float singular = 0.0f;
  bool done = false;  // false: left out, it could not be the best
};

// The smallest singular values of up to TallSvd::kLanes candidates whose
// rows are built here, side by side.
void DecomposeFresh(const KeptSamples& kept, int k, const BandPartition* const* candidates, int count, TallSvd& svd,
                    float* smallest);

// Scores the candidates, every one whose bound reaches the largest singular
// value found so far (at first `floor`, itself a value some candidate
// has); scores[i] is candidates[i]'s. Reorders the candidates.
//
// A candidate left out has a value at most its bound, below a value found,
// so it can neither be the best nor tie with it. Which ones are left out
// depends on the timing of the workers; the best does not.
//
// decomposers: one per worker, null until needed.
void ScoreReaching(const KeptSamples& kept, int k, int c, double floor, std::vector<ScreenedCandidate>& candidates,
                   std::vector<std::unique_ptr<TallSvd>>& decomposers, std::vector<Scored>& scores);

}  // namespace unmix
