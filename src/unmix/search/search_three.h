#pragma once

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/search_frame.h"

namespace unmix {

// The three-component endmember search: the 3 targets among the projected
// samples, into `found`, for the engine to place the regions around. Returns
// 1; -1 when no target can be had (too few components or samples, no
// triangle), after the line on why (none for too few components), `found` then
// left alone.
// `readSums` as for CollectBrightSamples.
int SearchThreeComponents(const UnmixParams& params, const PlaneSet& channels, SearchTargets& found,
                          MessageSink& messages, const GridBrightness* readSums = nullptr);

}  // namespace unmix
