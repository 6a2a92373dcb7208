#pragma once

#include <cstdint>

namespace unmix {

// One block-coordinate pass of m pixels' non-negative least-squares fits:
// for each component j in turn, a_j = max(0, a_j + (h_j - sum_l a_l g_lj) / g_jj),
// skipping a component whose g_jj is not positive. h holds the products of
// the pixels with the spectra (k rows of m), g the spectra's products (k x k),
// a the abundances (k rows `stride` apart), `fitted` room for m values. Each
// pixel's arithmetic is that of one pixel at a time; the loops run across
// the pixels.
void SweepPixels(const double* h, const double* g, int k, std::int64_t m, double* a, std::int64_t stride,
                 double* fitted);

}  // namespace unmix
