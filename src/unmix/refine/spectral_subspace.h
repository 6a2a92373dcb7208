#pragma once

#include <vector>

#include "unmix/refine/pixel_table.h"

namespace unmix {

// The cube's spectra after each channel is divided by its noise's standard
// deviation (a gain times the channel's mean plus read noise, fitted to the
// cube): noise then has about the same variance in every channel, so the
// leading eigenvectors of the scaled Gram matrix hold the signal and the
// trailing eigenvalues the noise.
struct SpectralSubspace {
  int channels = 0;
  std::vector<double> scale;        // channels: the divisor of each channel, its noise's standard deviation
  std::vector<double> eigenvalues;  // channels, descending, per pixel
  std::vector<double> basis;        // channels x channels, row-major; column i belongs to eigenvalue i
  double noiseLevel = 0.0;          // noise variance per scaled value: the median trailing eigenvalue

  double Basis(int channel, int column) const { return basis[static_cast<std::size_t>(channel * channels + column)]; }
};

// Channels needed beyond the largest component count, so that a median of
// trailing eigenvalues is left for the noise level.
constexpr int kNoiseChannels = 3;

// Fills `subspace` from every pixel of `table`; `signalRank` leading
// eigenvalues are kept out of the noise level. Returns 0, or -1 when the
// table holds a value that is not finite, has fewer than signalRank +
// kNoiseChannels channels, no pixel, or nothing but zeros.
[[nodiscard]] int FindSubspace(const PixelTable& table, int signalRank, SpectralSubspace& subspace);

// The mean eigenvalue beyond the k leading ones over the noise level: what a
// best rank-k fit leaves, relative to the noise; near 1 once k holds all signal.
double SubspaceResidualToNoise(const SpectralSubspace& subspace, int k);

}  // namespace unmix
