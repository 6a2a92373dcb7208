#pragma once

#include "unmix/refine/pixel_table.h"

namespace unmix {

// The ignore threshold of the fixed search chosen from the cube itself: a
// fraction of the brightness its brightest pixels reach (so that a dim cube
// keeps samples), never below a few times the brightness of its darkest
// pixels (so that noise alone is never taken). Brightness as the search
// measures it: the length of the vector of `components` band means, each
// divided by maxGrey, here over bands of equal width. 0 for an empty table.
double AutoThreshold(const PixelTable& table, int components, int maxGrey);

}  // namespace unmix
