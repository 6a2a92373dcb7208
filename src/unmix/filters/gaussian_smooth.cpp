#include "unmix/filters/gaussian_smooth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/core/plane_set.h"
#include "unmix/filters/reproducible_exp.h"

namespace unmix {
namespace {

// Largest centre weight kept as computed: beyond it a 16-bit value times the
// weight could overflow and the renormalised result would be inf / inf.
constexpr double kLargestWeight = 1e300;

// Products a worker takes at the least, so that narrow kernels stay on one.
constexpr std::int64_t kGrainProducts = std::int64_t{1} << 18;

// r = 3 sigma truncated, but never more than the plane needs: offsets beyond
// the longer side are cut off at every pixel anyway, so the result is the
// same and an absurd sigma cannot ask for an absurd kernel.
std::int64_t KernelRadius(double sigma, std::int64_t longestSide) {
  const double r = std::trunc(3.0 * sigma);
  const auto cap = static_cast<double>(longestSide - 1);
  if (!(r < cap)) return longestSide - 1;
  return r < 0.0 ? 0 : static_cast<std::int64_t>(r);
}

// Weight sums of each position along one axis of `length`, each summed over
// its own offsets lo ... hi in increasing order.
std::vector<double> EdgeSums(const double* w, std::int64_t r, std::int64_t length) {
  std::vector<double> sums(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    const std::int64_t lo = std::max(-r, -i);
    const std::int64_t hi = std::min(r, length - 1 - i);
    double sum = 0.0;
    for (std::int64_t d = lo; d <= hi; ++d) sum += w[d];
    sums[static_cast<std::size_t>(i)] = sum;
  }
  return sums;
}

}  // namespace

double GaussianWeight(double d, double sigma) {
  return ReproducibleExp((-d * d) / ((2.0 * sigma) * sigma)) / ((6.283185307179586 * sigma) * sigma);
}

void CopyPlanes(int rows, std::int64_t rowLength, const double* const* src, double* const* dst) {
  for (int i = 0; i < rows; ++i) std::copy(src[i], src[i] + rowLength, dst[i]);
}

int GaussianSmooth(const ImageDims& dims, double* const* lines, double sigma) {
  const std::int64_t width = dims.width;
  const std::int64_t height = dims.height;
  if (width <= 0 || height <= 0) return 1;
  const std::int64_t r = KernelRadius(sigma, std::max(width, height));

  auto kernel = AllocZeroDoubles(2 * r + 1);
  PlaneSet h = AllocPlaneSet(dims.height, width);
  PlaneSet v = AllocPlaneSet(dims.height, width);
  if (!kernel || !h || !v) return -1;
  double* const w = kernel.get() + r;  // w[d] for d = -r ... r
  for (std::int64_t d = -r; d <= r; ++d) w[d] = GaussianWeight(static_cast<double>(d), sigma);
  // A sigma so small or so large that the normalising factor over- or
  // underflows would turn every value into NaN. The factor cancels in the
  // renormalisation, so drop it there; at such sigmas the exponential is 1
  // at every offset the kernel holds (or r is 0).
  if (!(w[0] >= std::numeric_limits<double>::min() && w[0] <= kLargestWeight)) {
    for (std::int64_t d = -r; d <= r; ++d)
      w[d] =
          d == 0 ? 1.0 : ReproducibleExp((-static_cast<double>(d) * static_cast<double>(d)) / ((2.0 * sigma) * sigma));
  }

  const std::vector<double> lineSums = EdgeSums(w, r, width);
  const std::vector<double> columnSums = EdgeSums(w, r, height);

  // Each pixel's sum still runs over its offsets in increasing order; the
  // loops only visit the pixels of one offset together. Every output line is
  // its own, so the lines of each pass go to the workers (a wide kernel costs
  // 2r + 1 products per pixel and pass).
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainProducts / std::max<std::int64_t>(width * (2 * r + 1), 1));
  platform::ParallelPass(height, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t y = first; y < last; ++y) {
      const double* p = lines[y];
      double* out = h[y];
      for (std::int64_t d = -r; d <= r; ++d) {
        const double wd = w[d];
        const std::int64_t x0 = std::max<std::int64_t>(0, -d);
        const std::int64_t x1 = std::min(width, width - d);
        for (std::int64_t x = x0; x < x1; ++x) out[x] += wd * p[x + d];
      }
      for (std::int64_t x = 0; x < width; ++x) out[x] /= lineSums[static_cast<std::size_t>(x)];
    }
  });

  platform::ParallelPass(height, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t y = first; y < last; ++y) {
      double* out = v[y];
      const std::int64_t lo = std::max(-r, -y);
      const std::int64_t hi = std::min(r, height - 1 - y);
      for (std::int64_t d = lo; d <= hi; ++d) {
        const double wd = w[d];
        const double* in = h[y + d];
        for (std::int64_t x = 0; x < width; ++x) out[x] += wd * in[x];
      }
      const double sum = columnSums[static_cast<std::size_t>(y)];
      for (std::int64_t x = 0; x < width; ++x) out[x] /= sum;
    }
  });

  CopyPlanes(dims.height, width, v.Rows(), lines);
  return 1;
}

}  // namespace unmix
