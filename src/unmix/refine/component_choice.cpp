/*
 * Scans the candidate counts upwards and settles on the first whose next eigenvalue is near noise.
 */
#include "unmix/refine/component_choice.h"

namespace unmix {

int ChooseComponentCount(const SpectralSubspace& subspace, int lowest, int highest,
                         std::vector<double>* residualToNoise) {
  if (residualToNoise != nullptr) residualToNoise->clear();
  int chosen = 0;
  for (int k = lowest; k <= highest; ++k) {
    if (residualToNoise != nullptr) residualToNoise->push_back(SubspaceResidualToNoise(subspace, k));
    // Zero-based, so k = 3 reads the fourth eigenvalue; highest must be a valid index.
    const double next = subspace.eigenvalues[static_cast<std::size_t>(k)];
    if (chosen == 0 && next <= kSignalToNoise * subspace.noiseLevel) chosen = k;
  }
  return chosen == 0 ? highest : chosen;
}

}  // namespace unmix
