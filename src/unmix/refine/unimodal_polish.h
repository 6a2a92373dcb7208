#pragma once

#include <cstdint>
#include <vector>

#include "unmix/refine/pixel_table.h"

namespace unmix {

// The closest sequence (least squares with `weights`) that rises to one
// peak and falls after it, none of its values below zero. `values` in and out.
void UnimodalFit(std::vector<double>& values, const std::vector<double>& weights);

// Spectra (channels x k, row by row) polished on the pixels of `table`, in
// every channel divided by `scale` (its noise): non-negative abundances and
// spectra in turn, each spectrum after its update made a single band
// (UnimodalFit), up to `iterations` times (fewer once the spectra change by
// less than `tolerance`, relative and squared), at most maxPixels pixels
// evenly spread.
// An alternation held to the subspace and to a start of extreme pixels
// settles, on a noisy cube, on spectra that borrow a band of another dye
// (two peaks, a dip to zero between them); a dye's emission has one band.
// Each spectrum comes back at a peak of 1. Every sum in a fixed order: the same
// input gives the same bits, whatever the worker count. Returns false (spectra untouched) when a
// spectrum or an abundance loses every value.
bool PolishUnimodal(const PixelTable& table, const std::vector<double>& scale, int k, int iterations, double tolerance,
                    std::int64_t maxPixels, std::vector<double>& spectra);

}  // namespace unmix
