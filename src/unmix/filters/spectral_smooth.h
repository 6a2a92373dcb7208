#pragma once

#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Gives pixel (x, y) of `dst` the mean peak-normalised spectrum of its
// (2h+1) x (2h+1) neighbourhood in `src` (h = filterSize / 2), scaled to the
// pixel's own channel sum and clamped to [0, maxGrey - 1]. Dim pixels and
// neighbourhoods leave zeros. Works for any channel count. Returns 1, or -1
// with nothing written when the pixel lies nearer than h to an edge.
int SpectralSmoothPixel(const ImageDims& dims, int channels, int filterSize, const PlaneSet& src, int x, int y,
                        PlaneSet& dst);

}  // namespace unmix

namespace unmix {

// SpectralSmoothPixel for every pixel at least h from each edge, with the
// same results bit for bit, into `dst` (zero-filled by the caller). Each
// position's normalised spectrum is worked out once rather than once per
// neighbourhood, and the sums run across pixels side by side, each pixel's
// own additions still in position order; the cost stays one addition per
// position, channel and pixel, (2h+1)^2 per pixel and channel. Returns 0,
// or -1 when working memory cannot be had (then `dst` is partly written).
[[nodiscard]] int SpectralSmoothImage(const ImageDims& dims, int channels, int filterSize, const PlaneSet& src,
                                      PlaneSet& dst);

}  // namespace unmix
