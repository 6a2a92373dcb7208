#pragma once

#include <cstdint>
#include <string>

#include "unmix/core/unmix_params.h"

namespace unmix {

// Why the sizes of `params` (after the command line) cannot make a run, as
// one message line; empty when they can. `memoryBytes` is what may be used.
std::string CheckRunSizes(const UnmixParams& params, std::uint64_t memoryBytes);

// Bytes the run needs at its peak for these sizes, or UINT64_MAX on overflow.
std::uint64_t PeakMemoryBytes(const UnmixParams& params);

// The same for a solve of `components` known spectra, which needs no bands:
// positive sizes and grey scale, and the memory of the planes, the method's
// working copy and the caller's result of `components` doubles a pixel.
std::string CheckSolveSizes(const UnmixParams& params, int components, std::uint64_t memoryBytes);

}  // namespace unmix
