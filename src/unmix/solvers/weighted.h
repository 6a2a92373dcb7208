#pragma once

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Non-negative least squares as UnmixNonNegative, with per-sample weights
// from the neighbourhood intensity (ComputeChannelWeights with
// params.weightThreshold for every channel, formed a batch at a time);
// result as UnmixNonNegative, also -1 (with a message) when the weight
// tables cannot be had.
int UnmixWeighted(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                  MessageSink& messages);

// Weight of every channel sample (n rows x width*height, like the channel
// planes). A sample v at or below its channel's threshold in magnitude gets
// 0. Otherwise inner pixels get 1 / (3x3 sum * 0.3333333333333333); column 0,
// columns width-2 and width-1, line 0, lines height-2 and height-1 get 1 / v.
// Positions outside an image below 2 x 2 are skipped. Reads only width and
// height of `dims`. Returns 1.
int ComputeChannelWeights(const ImageDims& dims, int channelCount, const double* thresholds, const PlaneSet& channels,
                          PlaneSet& weights);

// Non-negative weighted least squares at every pixel with the given weights
// (a sample below 1.0 in magnitude counts 0). Returns 1; -1 when the last
// pixel ended with no active component, or (with a message) when memory
// cannot be had.
int SolveWeightedNonNegative(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& spectra,
                             const PlaneSet& weights, PlaneSet& abundances, MessageSink& messages);

}  // namespace unmix
