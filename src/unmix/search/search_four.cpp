#include "unmix/search/searches.h"

// Placeholder until the search lands: tables stay zero.
namespace unmix {
int SearchFourComponents(UnmixParams&, const PlaneSet&, PlaneSet&, PlaneSet&) { return -1; }
}  // namespace unmix
