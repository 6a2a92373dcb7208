#pragma once

#include <cstdint>
#include <memory>

#include "unmix/driver/plane_set.h"

namespace unmix {

// Working storage and steps shared by the two non-negative methods: fit the
// active components, drop the most negative one, fit again. Sized once for
// all K components and reused for every pixel and pass.
struct ActiveSetWork {
  PlaneSet y;       // n x 1: the pixel's channel values
  PlaneSet a;       // n x K: spectra of the active components (first m columns)
  PlaneSet at;      // K x n: a transposed (first m rows)
  PlaneSet g;       // K x K: normal matrix (first m x m)
  PlaneSet h;       // K x 1: right-hand side (first m)
  PlaneSet l, u;    // K x K: factors of g
  PlaneSet z, x;    // K x 1: intermediate and solution; x[r] is the r-th active component
  std::unique_ptr<int[]> active;  // K flags: 1 in play, -1 dropped
};

// False when any part cannot be obtained.
[[nodiscard]] bool AllocActiveSetWork(int n, int k, ActiveSetWork& work);

// Marks all K components active.
void ActivateAll(int k, ActiveSetWork& work);

// Fills the first m columns of work.a from the spectra of the active
// components in ascending order; returns m.
int BuildActiveSpectra(int n, int k, const PlaneSet& spectra, ActiveSetWork& work);

// Drops the active component with the most negative solution value (the
// first on ties; 0 and -0 are not negative). Returns false when none is
// negative, so the passes end.
bool DropMostNegative(int k, ActiveSetWork& work);

// Writes the pixel's K abundances: the solution for active components, 0 for
// dropped ones, and 0 everywhere when the brightness is below 1e-9 or NaN.
void StoreActiveSolution(int k, double brightness, std::int64_t pixel, const ActiveSetWork& work,
                         PlaneSet& abundances);

}  // namespace unmix
