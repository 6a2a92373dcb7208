#include "unmix/search/component_count.h"

// Placeholder until the estimate lands.
namespace unmix {
int EstimateComponentCount(const UnmixParams&, const PlaneSet&) { return 2; }
}  // namespace unmix
