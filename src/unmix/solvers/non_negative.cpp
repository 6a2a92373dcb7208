#include <cstdint>

#include "unmix/driver/messages.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/active_set.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {

int UnmixNonNegative(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  ActiveSetWork work;
  if (!AllocActiveSetWork(n, k, work)) {
    PrintMessage(kSolverMemoryError);
    return -1;
  }

  int lastActive = k;
  for (std::int64_t p = 0; p < pixels; ++p) {
    double brightness = 0.0;
    for (int c = 0; c < n; ++c) {
      const double value = channels[c][p];
      work.y[c][0] = value;
      brightness += value;
    }

    ActivateAll(k, work);
    int m = 0;
    while (true) {
      m = BuildActiveSpectra(n, k, spectra, work);
      if (m == 0) break;
      Transpose(n, m, work.a, work.at);
      Multiply(m, n, m, work.at, work.a, work.g);
      Multiply(m, n, 1, work.at, work.y, work.h);
      SolveSystem(m, work.g, work.h, work.l, work.u, work.z, work.x, k);
      // Each pass drops exactly one component, so a pixel takes at most K solves.
      if (!DropMostNegative(k, work)) break;
    }
    lastActive = m;
    StoreActiveSolution(k, brightness, p, work, abundances);
  }
  // Only the last pixel decides the result; every plane is complete either way.
  return lastActive == 0 ? -1 : 1;
}

}  // namespace unmix
