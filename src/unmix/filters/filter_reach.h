#pragma once

#include <cstdint>

#include "unmix/core/rect.h"

namespace unmix {

// How far the filters read: the lines and columns on each side of a pixel
// that the spatial smoothing of `gaussianSize` (-g) and the spectral
// smoothing of `spectralFilterSize` (-f) take into its filtered value. A
// reach far past any image is held there, not overflowed.
std::int64_t FilterRadius(double gaussianSize, int spectralFilterSize);

// The window of the image the filters read to give the pixels of `out`:
// grown by their reach on every side, held to the image. The filters treat
// the image's edges as a whole run does, which a window cut only there keeps.
Rect FilterReach(double gaussianSize, int spectralFilterSize, std::int64_t imageHeight, std::int64_t imageWidth,
                 const Rect& out);

}  // namespace unmix
