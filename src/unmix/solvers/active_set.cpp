#include "unmix/solvers/active_set.h"

namespace unmix {

bool AllocActiveSetWork(int n, int k, ActiveSetWork& work) {
  work.y = AllocPlaneSet(n, 1);
  work.a = AllocPlaneSet(n, k);
  work.at = AllocPlaneSet(k, n);
  work.g = AllocPlaneSet(k, k);
  work.h = AllocPlaneSet(k, 1);
  work.l = AllocPlaneSet(k, k);
  work.u = AllocPlaneSet(k, k);
  work.z = AllocPlaneSet(k, 1);
  work.x = AllocPlaneSet(k, 1);
  work.active = AllocZeroInts(k);
  return work.y && work.a && work.at && work.g && work.h && work.l && work.u && work.z && work.x &&
         work.active != nullptr;
}

void ActivateAll(int k, ActiveSetWork& work) {
  for (int comp = 0; comp < k; ++comp) work.active[comp] = 1;
}

int BuildActiveSpectra(int n, int k, const PlaneSet& spectra, ActiveSetWork& work) {
  for (int c = 0; c < n; ++c) {
    const double* from = spectra[c];
    double* to = work.a[c];
    int column = 0;
    for (int comp = 0; comp < k; ++comp) {
      if (work.active[comp] == 1) to[column++] = from[comp];
    }
  }
  int m = 0;
  for (int comp = 0; comp < k; ++comp) m += work.active[comp] == 1 ? 1 : 0;
  return m;
}

bool DropMostNegative(int k, ActiveSetWork& work) {
  double lowest = 0.0;
  int marked = -1;
  int r = 0;
  for (int comp = 0; comp < k; ++comp) {
    if (work.active[comp] != 1) continue;
    // Strictly smaller: the first of equal minima is dropped, and 0 never is.
    if (work.x[r][0] < lowest) {
      lowest = work.x[r][0];
      marked = comp;
    }
    ++r;
  }
  if (marked < 0) return false;
  work.active[marked] = -1;
  return true;
}

void StoreActiveSolution(int k, double brightness, std::int64_t pixel, const ActiveSetWork& work,
                         PlaneSet& abundances) {
  const bool dark = !(brightness >= 1e-9);
  int r = 0;
  for (int comp = 0; comp < k; ++comp) {
    double value = 0.0;
    if (work.active[comp] == 1) value = work.x[r++][0];
    abundances[comp][pixel] = dark ? 0.0 : value;
  }
}

}  // namespace unmix
