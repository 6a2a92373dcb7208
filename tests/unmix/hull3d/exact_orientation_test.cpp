#include "unmix/hull3d/exact_orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace unmix {
namespace {

using Point = float[3];
__extension__ using Int128 = __int128;

// Points on a grid of 2^-10 with at most 21 bits: the determinant of their
// differences, scaled to integers, fits a 128-bit integer exactly.
int GridSign(const Point& a, const Point& b, const Point& c, const Point& p) {
  auto d = [](float u, float v) { return static_cast<Int128>(std::ldexp(double(u) - double(v), 10)); };
  const Int128 ax = d(a[0], p[0]), ay = d(a[1], p[1]), az = d(a[2], p[2]);
  const Int128 bx = d(b[0], p[0]), by = d(b[1], p[1]), bz = d(b[2], p[2]);
  const Int128 cx = d(c[0], p[0]), cy = d(c[1], p[1]), cz = d(c[2], p[2]);
  const Int128 v = ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx) + ax * (by * cz - bz * cy);
  return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

TEST(ExactVolumeSign, NearlyFlatGridPointsMatchIntegerArithmetic) {
  // p lies on, or one grid step off, the plane of a, b, c far away from
  // them, where the double evaluation alone cannot tell the sign.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> coordinate(-(1 << 20), 1 << 20);
  std::uniform_int_distribution<int> step(-1, 1);
  std::uniform_int_distribution<int> factor(-40, 40);
  int signs[3] = {0, 0, 0};
  for (int trial = 0; trial < 20000; ++trial) {
    int ia[3], iu[3], iv[3];
    for (int k = 0; k < 3; ++k) {
      ia[k] = coordinate(rng) / 64;
      iu[k] = coordinate(rng) / 1024;
      iv[k] = coordinate(rng) / 1024;
    }
    const int s = factor(rng);
    const int t = factor(rng);
    Point a, b, c, p;
    for (int k = 0; k < 3; ++k) {
      a[k] = std::ldexp(float(ia[k]), -10);
      b[k] = std::ldexp(float(ia[k] + iu[k]), -10);
      c[k] = std::ldexp(float(ia[k] + iv[k]), -10);
      p[k] = std::ldexp(float(ia[k] + s * iu[k] + t * iv[k] + step(rng)), -10);
    }
    const int expected = GridSign(a, b, c, p);
    ASSERT_EQ(ExactVolumeSign(a, b, c, p), expected) << "trial " << trial;
    ++signs[expected + 1];
  }
  // Every outcome was met, flat ones included.
  EXPECT_GT(signs[0], 0);
  EXPECT_GT(signs[1], 0);
  EXPECT_GT(signs[2], 0);
}

TEST(ExactVolumeSign, DecidesWhereDoublePrecisionLosesTheOffset) {
  const float big = std::ldexp(1.0f, 100);
  const float tiny = std::ldexp(1.0f, -100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // a -> b -> c runs counter-clockwise seen from the side of (1, 1, 1).
  const Point a = {big, 0, 0};
  const Point b = {0, big, 0};
  const Point c = {0, 0, big};
  struct Case {
    const char* name;
    Point p;
    int sign;
  };
  const Case cases[] = {
      {"in the plane", {big / 2, big / 2, 0}, 0},
      {"a corner", {big, 0, 0}, 0},
      {"a hair outside", {big / 2, big / 2, tiny}, -1},
      {"a hair inside", {big / 2, big / 2, -tiny}, 1},
      {"far inside", {0, 0, 0}, 1},
      {"not a number", {nan, 0, 0}, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(ExactVolumeSign(a, b, c, test.p), test.sign);
  }
  // Swapping two corners turns the face round.
  const Point hair = {big / 2, big / 2, tiny};
  EXPECT_EQ(ExactVolumeSign(b, a, c, hair), 1);
}

TEST(ExactCollinear, OnlyPointsExactlyOnOneLine) {
  const float big = std::ldexp(1.0f, 100);
  const float tiny = std::ldexp(1.0f, -100);
  struct Case {
    const char* name;
    Point a, b, c;
    bool collinear;
  };
  const Case cases[] = {
      {"on a line", {0, 0, 0}, {1, 2, 3}, {-2, -4, -6}, true},
      {"two equal", {1, 1, 1}, {1, 1, 1}, {5, -3, 2}, true},
      {"far on a line", {big, big, big}, {-big, -big, -big}, {0, 0, 0}, true},
      {"a hair off the line", {big, big, big}, {-big, -big, -big}, {tiny, 0, 0}, false},
      {"a triangle", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, false},
      {"not a number", {0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<float>::quiet_NaN(), 0}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(ExactCollinear(test.a, test.b, test.c), test.collinear);
  }
}

}  // namespace
}  // namespace unmix
