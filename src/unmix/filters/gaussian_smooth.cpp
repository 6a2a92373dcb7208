#include "unmix/filters/gaussian_smooth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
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

// Output values a block keeps in registers for the whole kernel: four
// vectors of four.
constexpr std::int64_t kBlock = 16;
typedef double Four __attribute__((vector_size(4 * sizeof(double))));

struct Block {
  Four part[4];
};

// block += wd * from[0 ... 15], each lane its own sum. (Vectors pass by
// reference only: by value they would not pass between target clones.)
[[gnu::always_inline]] inline void AddScaled(Block& block, double wd, const double* from) {
  for (int i = 0; i < 4; ++i) {
    Four v;
    std::memcpy(&v, from + 4 * i, sizeof v);
    block.part[i] += wd * v;
  }
}

[[gnu::always_inline]] inline void Clear(Block& block) {
  for (Four& part : block.part) part = Four{} * 0.0;
}

// One line of the line pass: out[x] = the sum of w[d] p[x + d] over the
// offsets that stay on the line, in increasing order from 0.0, then divided
// by the weights' sum. Lanes side by side change no rounding: a block of x
// at a time, each block's sums in registers for all its offsets. `padded`
// (width + 2r + kBlock values) holds the line with zeros around it: a lane
// whose offset leaves the line adds w[d] * 0 = +0.0 there, which changes no
// sum (one that starts at +0.0 is never -0.0), as long as every weight is
// finite; otherwise each pixel goes alone.
UNMIX_TARGET_CLONES("avx2", "default")
void LinePass(const double* w, std::int64_t r, std::int64_t width, const double* p, const double* sums,
              bool finiteWeights, double* padded, double* out) {
  std::int64_t x = 0;
  if (finiteWeights) {
    std::fill(padded, padded + r, 0.0);
    std::copy(p, p + width, padded + r);
    std::fill(padded + r + width, padded + 2 * r + width + kBlock, 0.0);
    for (; x + kBlock <= width; x += kBlock) {
      // The offsets at least one lane of the block keeps.
      const std::int64_t lo = std::max(-r, -(x + kBlock - 1));
      const std::int64_t hi = std::min(r, width - 1 - x);
      Block block;
      Clear(block);
      const double* from = padded + r + x;
      for (std::int64_t d = lo; d <= hi; ++d) AddScaled(block, w[d], from + d);
      std::memcpy(out + x, block.part, sizeof block.part);
    }
  }
  for (; x < width; ++x) {
    const std::int64_t lo = std::max(-r, -x);
    const std::int64_t hi = std::min(r, width - 1 - x);
    double sum = 0.0;
    for (std::int64_t d = lo; d <= hi; ++d) sum += w[d] * p[x + d];
    out[x] = sum;
  }
  for (std::int64_t i = 0; i < width; ++i) out[i] /= sums[i];
}

// One line of the column pass: out[x] = the sum of w[d] in[d][x] for
// d = lo ... hi in increasing order from 0.0, divided by `sum`; a block of x
// at a time in registers, as above.
UNMIX_TARGET_CLONES("avx2", "default")
void ColumnPass(const double* w, std::int64_t lo, std::int64_t hi, std::int64_t width, const double* const* in,
                double sum, double* out) {
  std::int64_t x = 0;
  for (; x + kBlock <= width; x += kBlock) {
    Block block;
    Clear(block);
    for (std::int64_t d = lo; d <= hi; ++d) AddScaled(block, w[d], in[d] + x);
    for (Four& part : block.part) part /= sum;
    std::memcpy(out + x, block.part, sizeof block.part);
  }
  for (; x < width; ++x) {
    double value = 0.0;
    for (std::int64_t d = lo; d <= hi; ++d) value += w[d] * in[d][x];
    out[x] = value / sum;
  }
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

  // Each pixel's sum runs over its offsets in increasing order. Every output
  // line is its own, so the lines of each pass go to the workers (a wide
  // kernel costs 2r + 1 products per pixel and pass).
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainProducts / std::max<std::int64_t>(width * (2 * r + 1), 1));
  bool finiteWeights = true;
  for (std::int64_t d = -r; d <= r; ++d) finiteWeights = finiteWeights && std::isfinite(w[d]);
  platform::ParallelPass(height, grain, [&](std::int64_t first, std::int64_t last, int) {
    std::vector<double> padded(static_cast<std::size_t>(width + 2 * r + kBlock));
    for (std::int64_t y = first; y < last; ++y)
      LinePass(w, r, width, lines[y], lineSums.data(), finiteWeights, padded.data(), h[y]);
  });

  const double* const* hRows = h.Rows();
  platform::ParallelPass(height, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t y = first; y < last; ++y) {
      const std::int64_t lo = std::max(-r, -y);
      const std::int64_t hi = std::min(r, height - 1 - y);
      // in[d] is line y + d of the line pass.
      ColumnPass(w, lo, hi, width, hRows + y, columnSums[static_cast<std::size_t>(y)], v[y]);
    }
  });

  CopyPlanes(dims.height, width, v.Rows(), lines);
  return 1;
}

}  // namespace unmix
