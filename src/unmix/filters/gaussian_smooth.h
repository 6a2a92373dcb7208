#pragma once

#include <cstdint>

#include "unmix/core/unmix_params.h"

namespace unmix {

// Smooths one plane in place with a separable Gaussian of standard deviation
// `sigma` pixels, cut off and renormalised at the edges. `lines` holds
// dims.height line references of dims.width values each. Returns 1, or -1
// (plane unchanged) when its working memory cannot be obtained.
[[nodiscard]] int GaussianSmooth(const ImageDims& dims, double* const* lines, double sigma);

// exp(-d^2 / (2 sigma^2)) / (2 pi sigma^2), evaluated in that written order.
double GaussianWeight(double d, double sigma);

// dst[i][j] = src[i][j] for i < rows, j < rowLength.
void CopyPlanes(int rows, std::int64_t rowLength, const double* const* src, double* const* dst);

}  // namespace unmix
