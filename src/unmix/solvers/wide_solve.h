#pragma once

// Abundances for more spectra than Tolvaran's methods take (5 ... 8): only the
// library's solve calls it, so a Tolvaran run never comes this way.

#include <cstdint>
#include <string>
#include <vector>

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// The refusal's line when `method` cannot solve `components` spectra this
// way (the real-time and weighted methods are built for 2 ... 4), else "".
std::string WideMethodRefusal(int method, int components);

// Every pixel of `channels` (one plane of `pixels` values per channel)
// solved for the k spectra (channels x k, row by row): method 1 by least
// squares, 2 by non-negative least squares (exact active set), any other
// number leaves zeros. `out` gets pixels x k, component fastest. Each
// pixel's arithmetic is its own, in a fixed order: the same bits for any
// worker count.
void SolveWide(const unmix::PlaneSet& channels, int channelCount, std::int64_t pixels,
               const std::vector<double>& spectra, int k, int method, std::vector<double>& out);

}  // namespace unmix
