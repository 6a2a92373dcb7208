#include "unmix/filters/spectral_smooth.h"

// Placeholder until the filter lands: writes nothing.
namespace unmix {
int SpectralSmoothPixel(const ImageDims&, int, int, const PlaneSet&, int, int, PlaneSet&) { return -1; }
}  // namespace unmix
