#pragma once

#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The abundance stage that ends every endmember search: one plane per
// component (K rows x width*height, pixel = line * width + column), written
// by the method of params.method from the channel planes (n rows) and the
// spectra table (n rows x K columns, peak 1 per column).

// The methods split the pixels into chunks of at least this many for their
// worker threads; a smaller image is solved on the calling thread alone.
constexpr std::int64_t kPixelGrain = 4096;

// Whether `method` (-u) names one of the four methods; any other leaves the
// abundances zero.
constexpr bool IsMethod(int method) { return method >= 0 && method <= 3; }

// The method of params.method alone into `abundances` (zero on entry): no
// ordering. Returns the method's result (negative when it failed), or 1 with
// the planes left zero for a number that names no method. Every caller
// that solves goes through here, so a method number means one method.
int SolveWithMethod(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                    MessageSink& messages);

// Runs the method of params.method into `abundances` (zero on entry), then
// orders components (and `regions`) by spectral peak. Returns 1, or the method's negative
// result (no ordering then). Methods outside 0 ... 3 leave the planes zero
// and still order.
int SolveAbundances(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                    PlaneSet& abundances, MessageSink& messages);

// Puts regions, spectra columns and abundance planes into ascending order of
// the spectra's peak channels (first channel of the largest value above 0;
// channel 0 for a spectrum with no positive value). Stable: equal peaks keep
// their order. Recomputes the spectra from the permuted regions. Returns 1.
int OrderComponentsByPeak(const UnmixParams& params, PureRegions& regions, const PlaneSet& channels, PlaneSet& spectra,
                          PlaneSet& abundances, MessageSink& messages);

}  // namespace unmix
