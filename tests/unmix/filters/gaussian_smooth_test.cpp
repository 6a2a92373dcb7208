#include "unmix/filters/gaussian_smooth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace unmix {
namespace {

// Frame width in cells on each side: a 5 x 3 plane takes 11 x 9 cells.
constexpr int kGuard = 3;
// NaN survives every sum and product, so a single guard value drawn into a weighted mean spoils
// that output pixel.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plane inside a frame of NaN guard values, with guard lines before and
// after the line table: a filter that reads outside the plane produces NaN,
// one that writes outside it overwrites a guard.
class GuardedPlane {
 public:
  // The table points into cells_, which therefore must have its full size before the loop and must
  // not be resized later.
  GuardedPlane(int width, int height)
      : width_(width),
        height_(height),
        stride_(width + 2 * kGuard),
        cells_(static_cast<std::size_t>(stride_) * (height + 2 * kGuard), kNaN) {
    // Each entry points past the left guards. For a 5 x 3 plane table_[3] is cell 3 * 11 + 3 = 36,
    // which is pixel (0, 0).
    for (int j = 0; j < height + 2 * kGuard; ++j)
      table_.push_back(&cells_[static_cast<std::size_t>(j) * stride_ + kGuard]);
  }
  // Skips the guard lines, so index 0 is the first image line and index -1 still points at a guard
  // line.
  double* const* Lines() const { return table_.data() + kGuard; }
  double& At(int x, int y) { return table_[static_cast<std::size_t>(y + kGuard)][x]; }
  std::vector<std::vector<double>> Values() {
    std::vector<std::vector<double>> v(static_cast<std::size_t>(height_),
                                       std::vector<double>(static_cast<std::size_t>(width_)));
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) v[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = At(x, y);
    return v;
  }
  // Tests with isnan because NaN compares unequal even to itself.
  bool GuardsIntact() const {
    for (int j = 0; j < height_ + 2 * kGuard; ++j)
      for (int i = 0; i < stride_; ++i) {
        const bool inside = j >= kGuard && j < kGuard + height_ && i >= kGuard && i < kGuard + width_;
        if (!inside && !std::isnan(cells_[static_cast<std::size_t>(j) * stride_ + i])) return false;
      }
    return true;
  }

 private:
  // stride_ must stay declared before cells_: members are initialised in declaration order, and
  // the size of cells_ is computed from it.
  int width_, height_, stride_;
  std::vector<double> cells_;
  std::vector<double*> table_;
};

using Grid = std::vector<std::vector<double>>;

// Straightforward separable evaluation straight from the definition: each
// output is the weighted mean of the pixels within 3 sigma (truncated) that
// lie inside the plane, taken in ascending position.
Grid ReferenceSmooth(const Grid& p, double sigma) {
  const int height = static_cast<int>(p.size());
  const int width = static_cast<int>(p[0].size());
  // Truncation sets the radius: sigma 2.5 gives 7.5 and so 7, sigma 0.3 gives 0.9 and so 0.
  const int r = static_cast<int>(3.0 * sigma);
  // The normalising factor cancels in num / den except for rounding. Since results are compared
  // bit for bit, the grouping of these products matters and must not be rearranged.
  auto weight = [sigma](int d) {
    return std::exp((-d * static_cast<double>(d)) / ((2.0 * sigma) * sigma)) / ((6.283185307179586 * sigma) * sigma);
  };
  Grid h = p, v = p;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double num = 0.0, den = 0.0;
      for (int j = 0; j < width; ++j)
        if (j >= x - r && j <= x + r)
          num += weight(j - x) * p[static_cast<std::size_t>(y)][static_cast<std::size_t>(j)];
      // Summing just the weights inside the line renormalises at the edges: at x = 0 with radius
      // 3, offsets 0 to 3 count.
      for (int j = 0; j < width; ++j)
        if (j >= x - r && j <= x + r) den += weight(j - x);
      h[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = num / den;
    }
  // The second pass reads h, the finished horizontal result, and writes to v, so no output feeds
  // back into a later sum.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double num = 0.0, den = 0.0;
      for (int i = 0; i < height; ++i)
        if (i >= y - r && i <= y + r)
          num += weight(i - y) * h[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)];
      for (int i = 0; i < height; ++i)
        if (i >= y - r && i <= y + r) den += weight(i - y);
      v[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = num / den;
    }
  return v;
}

void FillRandom(GuardedPlane& plane, int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grey(0, 4095);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) plane.At(x, y) = grey(rng);
}

struct SmoothCase {
  const char* name;
  int width;
  int height;
  double sigma;
};

TEST(GaussianSmooth, MatchesDirectEvaluationBitForBitWithoutLeavingThePlane) {
  const SmoothCase kCases[] = {
      {"sigma_1", 37, 23, 1.0},
      {"radius_7", 20, 30, 2.5},
      {"radius_0", 9, 8, 0.3},
      {"kernel_wider_than_plane", 64, 6, 100.0},
      // Blocks of pixels whose offsets leave the line on one side, both
      // sides, or neither, and a tail too short for a block.
      {"blocks_and_edges", 50, 9, 4.0},
      {"kernel_half_the_plane", 41, 7, 6.7},
      {"kernel_taller_than_plane", 5, 40, 100.0},
      {"width_1", 1, 17, 1.5},
      {"height_1", 19, 1, 1.5},
      {"single_pixel", 1, 1, 2.0},
  };
  unsigned seed = 11;
  for (const SmoothCase& c : kCases) {
    SCOPED_TRACE(c.name);
    GuardedPlane plane(c.width, c.height);
    FillRandom(plane, c.width, c.height, seed++);
    const Grid expected = ReferenceSmooth(plane.Values(), c.sigma);
    ASSERT_EQ(GaussianSmooth({c.width, c.height, 4096}, plane.Lines(), c.sigma), 1);
    EXPECT_TRUE(plane.GuardsIntact());
    const Grid actual = plane.Values();
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(actual[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                  expected[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
            << "at column " << x << ", line " << y;
  }
}

// Dividing by the weights actually used keeps a constant plane constant; a fixed divisor would
// darken pixels near the edges.
TEST(GaussianSmooth, ConstantPlaneStaysConstantUpToTheEdges) {
  for (double sigma : {0.3, 1.0, 2.5, 7.0, 100.0}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    const int width = 21, height = 13;
    GuardedPlane plane(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) plane.At(x, y) = 1234.0;
    ASSERT_EQ(GaussianSmooth({width, height, 4096}, plane.Lines(), sigma), 1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ASSERT_NEAR(plane.At(x, y), 1234.0, 1e-9) << "at column " << x << ", line " << y;
  }
}

// With sigma 0.3 the window is the pixel alone, so each pass computes w * p / w, which may differ
// from p by rounding.
TEST(GaussianSmooth, RadiusZeroKeepsEveryValue) {
  const int width = 6, height = 4;
  GuardedPlane plane(width, height);
  FillRandom(plane, width, height, 5);
  const Grid before = plane.Values();
  ASSERT_EQ(GaussianSmooth({width, height, 4096}, plane.Lines(), 0.3), 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      EXPECT_DOUBLE_EQ(plane.At(x, y), before[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
}

// A single-line plane and a single-column plane hold the same values; only
// the pass along their long side changes anything, so they must agree.
TEST(GaussianSmooth, SingleLineAndSingleColumnAgree) {
  const int length = 25;
  GuardedPlane line(length, 1), column(1, length);
  std::mt19937 rng(3);
  // One draw is stored in both planes, keeping them equal position by position.
  for (int i = 0; i < length; ++i) line.At(i, 0) = column.At(0, i) = static_cast<double>(rng() % 4096);
  ASSERT_EQ(GaussianSmooth({length, 1, 4096}, line.Lines(), 2.0), 1);
  ASSERT_EQ(GaussianSmooth({1, length, 4096}, column.Lines(), 2.0), 1);
  for (int i = 0; i < length; ++i) EXPECT_DOUBLE_EQ(line.At(i, 0), column.At(0, i)) << "at " << i;
}

// Sigmas whose normalising factor over- or underflows must still give the
// limit of the filter (the plane itself, or its plain mean), never NaN.
TEST(GaussianSmooth, ExtremeSigmaGivesTheLimitNotNaN) {
  const int width = 5, height = 3;
  // For 1e-160 the squared sigma is so small that its reciprocal overflows to infinity; for 1e200
  // the square overflows and the factor becomes 0. A plain quotient of weighted sums would then be
  // infinity / infinity or 0 / 0.
  for (double sigma : {1e-160, 1e200}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma));
    GuardedPlane plane(width, height);
    FillRandom(plane, width, height, 9);
    const Grid before = plane.Values();
    double mean = 0.0;
    for (const auto& row : before)
      for (double v : row) mean += v / (width * height);
    ASSERT_EQ(GaussianSmooth({width, height, 4096}, plane.Lines(), sigma), 1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // A vanishing sigma leaves each pixel alone, while a huge one weighs all 15 pixels
        // equally.
        const double expected = sigma < 1 ? before[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] : mean;
        EXPECT_NEAR(plane.At(x, y), expected, 1e-9) << "at column " << x << ", line " << y;
      }
  }
}

// The peak is 1 / (2 pi sigma^2). At distance 2 with sigma 2 the exponent is -4 / 8, giving a
// quarter of the sigma 1 peak times exp(-0.5). The sign of the distance must not change a single
// bit.
TEST(GaussianWeight, IsTheNormalisedGaussianDensity) {
  EXPECT_DOUBLE_EQ(GaussianWeight(0.0, 1.0), 0.15915494309189535);
  EXPECT_DOUBLE_EQ(GaussianWeight(2.0, 2.0), 0.15915494309189535 / 4.0 * 0.60653065971263342);
  EXPECT_EQ(GaussianWeight(-3.0, 1.5), GaussianWeight(3.0, 1.5));
}

}  // namespace
}  // namespace unmix
