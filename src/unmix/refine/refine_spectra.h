#pragma once

#include <cstdint>
#include <vector>

#include "unmix/refine/pixel_table.h"
#include "unmix/refine/spectral_subspace.h"

namespace unmix {

struct RefineSettings {
  int maxIterations = 60;         // alternations of abundances and spectra
  double tolerance = 1e-5;        // stop once the spectra change less than this (relative, squared)
  std::int64_t maxPixels = 8192;  // pixels the updates run on, evenly spread over the table
  // Largest dip (or rise on a flank), as a fraction of the peak, a spectrum
  // may show and still count as one emission band; dips in its tails (below
  // tailFraction of the peak) are noise and not counted.
  double bandTolerance = 0.003;
  double tailFraction = 0.05;
  // Rounds of the last step, abundances and single-band spectra in turn on
  // the pixels in all their channels (PolishUnimodal, until the spectra
  // change less than `tolerance`), and the pixels it runs on; 0 rounds leave it out.
  int polishRounds = 20;
  std::int64_t polishPixels = 4096;
};

struct RefinedSpectra {
  std::vector<double> spectra;  // channels x k, row by row, each column scaled to a peak of 1
  int iterations = 0;
  bool fromStart = false;  // started from the given spectra (else from the cube's most extreme pixels)
};

// Spectra of k components (2 ... kMaxRefinedComponents) for the pixels of
// `table`, in the k leading dimensions of `subspace` (photon noise mostly
// left out).
//
// Starts from `start` (channels x k, row by row) when it is given and usable
// (every column non-zero and finite), else from the k most extreme pixels
// (successive projections). Alternates non-negative abundances and
// non-negative spectra (one block-coordinate pass each) until the spectra
// settle; then moves each spectrum away from the others for as long as it
// stays non-negative and a single band, and no further than the shortest
// such move of any of them: a cube whose purest pixels are still mixtures
// hides its pure spectra beyond its own extremes, a measured emission
// spectrum reaches zero where the other dyes emit, but one lying inside
// another's band on both sides never does. The order of the
// components is the start's. Single-threaded, every sum in a fixed order: the
// same input gives the same bits. Returns 0, or -1 when no start can be
// found (fewer usable pixels than components, or spectra that coincide).
[[nodiscard]] int RefineSpectra(const PixelTable& table, const SpectralSubspace& subspace, int k,
                                const std::vector<double>* start, const RefineSettings& settings,
                                RefinedSpectra& refined);

// The angle in degrees between column j of two channels x k tables; 90 when
// either is all zeros.
double SpectralAngle(const std::vector<double>& a, const std::vector<double>& b, int channels, int k, int j);

}  // namespace unmix
