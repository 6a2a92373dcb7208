#pragma once

#include <vector>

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

}  // namespace unmix
