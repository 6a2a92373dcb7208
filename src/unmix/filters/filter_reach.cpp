#include "unmix/filters/filter_reach.h"

namespace unmix {

std::int64_t FilterRadius(double gaussianSize, int spectralFilterSize) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::int64_t radius = 0;
  // One more than the kernel's truncated radius: a wider window changes nothing.
  if (gaussianSize > 0.0) radius += gaussianSize < 1e12 ? static_cast<std::int64_t>(3.0 * gaussianSize) + 1 : kFar;
  if (spectralFilterSize > 2) radius += spectralFilterSize / 2;
  return radius;
}

Rect FilterReach(double gaussianSize, int spectralFilterSize, std::int64_t imageHeight, std::int64_t imageWidth,
                 const Rect& out) {
  const std::int64_t radius = FilterRadius(gaussianSize, spectralFilterSize);
  return Grow(out, radius, radius, radius, radius, imageHeight, imageWidth);
}

}  // namespace unmix
