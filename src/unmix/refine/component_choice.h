#pragma once

#include <cstdint>
#include <vector>

#include "unmix/refine/pixel_table.h"
#include "unmix/refine/spectral_subspace.h"

namespace unmix {

// Largest component count the refined search takes: its start and its
// updates have no fixed limit, but beyond this many dyes the photon noise of
// a typical cube leaves the count unreliable.
constexpr int kMaxRefinedComponents = 8;

// An eigenvalue this many times the noise level is signal: a component the
// fit would leave in its residual.
constexpr double kSignalToNoise = 2.4;

// The smallest count k in lowest ... highest whose fit leaves no signal
// behind: the next eigenvalue is within kSignalToNoise of the noise level.
// `highest` when every count leaves some. residualToNoise (if not null) gets
// SubspaceResidualToNoise for each candidate, lowest first.
int ChooseComponentCount(const SpectralSubspace& subspace, int lowest, int highest,
                         std::vector<double>* residualToNoise = nullptr);

// The noise's covariance as neighbouring pixels show it: half the mean outer
// product of the difference between a pixel and the next one in its row
// (the one above or below in a cube one pixel wide). Two neighbours see
// nearly the same light, so what tells them apart is the noise in every
// form the camera adds it (photon and read noise, a pixel's own offset, the
// same in every channel), whatever its model, as long as neighbours' noise
// is independent (a cube smoothed or interpolated before shows too little
// noise, and too many dimensions above it). `values`: height x width
// pixels of `channels`, channel fastest; the pixels taken are every
// `stride`-th, those of a pixel table taken that far apart. Returns
// channels x channels, row-major, or nothing when no pixel has a neighbour.
std::vector<double> NeighbourNoise(const std::uint16_t* values, std::int64_t height, std::int64_t width, int channels,
                                   std::int64_t stride);

// A dimension of the spectra counts as a dye when its power per pixel,
// against the neighbour noise, is this many times the largest a cube of
// noise alone shows, (1 + sqrt(channels / pixels))^2.
constexpr double kAboveNoiseEdge = 1.04;
// Neighbours that differ by less than this many times the noise edge in
// every direction of the pixels' spread are not alike: their differences
// hold the signal too, and tell nothing of the noise.
constexpr double kNeighboursAlike = 2.0;

// The count in lowest ... highest: the dimensions of the table's spectra
// (the uncentred mean of their outer products) above kAboveNoiseEdge of the
// neighbour noise `noise`, once a flat spectrum (an offset the same in every
// channel, left where the camera's was not taken away exactly or where
// clipping at zero lifted the darkest pixels) is taken out; a flat spectrum
// is never a dye. Returns 0 when the neighbour noise cannot tell: none
// given, none measured (a cube without noise), or neighbours not alike.
// `powers` (if not null) gets the powers over the noise edge, largest first.
int CountAboveNeighbourNoise(const PixelTable& table, const std::vector<double>& noise, int lowest, int highest,
                             std::vector<double>* powers = nullptr);

}  // namespace unmix
