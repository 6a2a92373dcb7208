#include "unmix/filters/gaussian_smooth.h"

// Placeholder until the filter lands: leaves the plane unchanged.
namespace unmix {
int GaussianSmooth(const ImageDims&, double* const*, double) { return 1; }
double GaussianWeight(double, double) { return 0.0; }
void CopyPlanes(int, std::int64_t, const double* const*, double* const*) {}
}  // namespace unmix
