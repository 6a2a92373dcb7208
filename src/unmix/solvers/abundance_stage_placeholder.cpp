#include "unmix/solvers/abundance_stage.h"

// TEMPORARY placeholder so the searches link before the solvers land; drop
// this file when they do. Leaves the abundance planes zero.
namespace unmix {
int SolveAbundances(UnmixParams&, const PlaneSet&, PlaneSet&, PlaneSet&) { return 1; }
}  // namespace unmix
