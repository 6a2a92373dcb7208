#pragma once

#include <vector>

#include "unmix/refine/pixel_table.h"

namespace unmix {

// The ignore threshold of the fixed search chosen from the cube itself: a
// fraction of the brightness its brightest pixels reach (so that a dim cube
// keeps samples), never below a few times the brightness noise alone gives
// (so that noise is never taken for signal). Brightness as the search
// measures it: the length of the vector of `components` band means, each
// divided by maxGrey, here over bands of equal width. `noise` is each
// channel's noise standard deviation in grey values. 0 for an empty table.
double AutoThreshold(const PixelTable& table, int components, int maxGrey, const std::vector<double>& noise);

}  // namespace unmix
