#pragma once

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bright_samples.h"

namespace unmix {

// Number of singular values of the bright samples' root-scaled spectra whose
// square root exceeds singularValueThreshold, or 2 when none does (so one
// significant value gives 1). Changes nothing in `params`; the driver clamps
// the result to 2 ... 4. With no bright sample it prints
// kNoBrightSampleForEstimate and returns 2; when the samples cannot be collected
// it returns 2 after the collector's message.
// `readSums` as for CollectBrightSamples.
int EstimateComponentCount(const UnmixParams& params, const PlaneSet& channels, MessageSink& messages,
                           const GridBrightness* readSums = nullptr);

}  // namespace unmix
