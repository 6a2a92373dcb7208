#include "unmix/filters/spectral_smooth.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unmix {
namespace {

// Pixels and neighbourhoods whose channel sums are not above this are left dark.
constexpr double kDarkSum = 10.0;

}  // namespace

int SpectralSmoothPixel(const ImageDims& dims, int channels, int filterSize, const PlaneSet& src, int x, int y,
                        PlaneSet& dst) {
  const int h = filterSize / 2;
  if (x < h || x > dims.width - h - 1 || y < h || y > dims.height - h - 1) return -1;
  const std::int64_t width = dims.width;
  const std::int64_t pixel = static_cast<std::int64_t>(y) * width + x;

  double s = 0.0;
  for (int c = 0; c < channels; ++c) s += src[c][pixel];
  if (!(s > kDarkSum)) return 1;

  // One accumulator per channel, whatever the channel count; kept between
  // calls because the driver calls once per pixel.
  thread_local std::vector<double> acc;
  acc.assign(static_cast<std::size_t>(channels), 0.0);

  // Each channel's sum takes the positions in the same order (lines outer,
  // columns inner) as a table of all normalised spectra summed afterwards
  // would, so no such table is needed.
  bool darkPosition = false;
  for (int dy = -h; dy <= h && !darkPosition; ++dy) {
    const std::int64_t line = static_cast<std::int64_t>(y + dy) * width;
    for (int dx = -h; dx <= h; ++dx) {
      const std::int64_t at = line + x + dx;
      double m = 0.0;
      for (int c = 0; c < channels; ++c)
        if (src[c][at] > m) m = src[c][at];
      // All channels at or below 0: the normalised values are undefined
      // and the sum would be NaN, which leaves the pixel dark anyway.
      if (m == 0.0) {
        darkPosition = true;
        break;
      }
      for (int c = 0; c < channels; ++c) acc[static_cast<std::size_t>(c)] += src[c][at] / m;
    }
  }

  double total = 0.0;
  if (!darkPosition)
    for (int c = 0; c < channels; ++c) total += acc[static_cast<std::size_t>(c)];
  // Also catches a NaN total.
  if (!(total > kDarkSum)) {
    for (int c = 0; c < channels; ++c) dst[c][pixel] = 0.0;
    return 1;
  }

  const double top = static_cast<double>(dims.maxGrey) - 1.0;
  for (int c = 0; c < channels; ++c) {
    double out = (acc[static_cast<std::size_t>(c)] / total) * s;
    if (out > top) out = top;
    if (out < 0.0) out = 0.0;
    dst[c][pixel] = out;
  }
  return 1;
}

}  // namespace unmix
