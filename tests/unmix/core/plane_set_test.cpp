/*
 * Checks the layout, zero fill and ownership of the plane tables, and that impossible sizes give
 * an empty result instead of a crash. A set tests true while it holds a table, and turns false
 * after being freed or moved from.
 */
#include "unmix/core/plane_set.h"

#include <gtest/gtest.h>

#include <limits>

namespace unmix {
namespace {

TEST(PlaneSet, RowsAreConsecutiveSlicesOfOneZeroBlock) {
  PlaneSet set = AllocPlaneSet(3, 5);
  ASSERT_TRUE(set);
  EXPECT_EQ(set.RowCount(), 3);
  EXPECT_EQ(set.RowLength(), 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set[i], set[0] + i * 5);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(set[i][j], 0.0);
  }
  FreePlaneSet(3, set);
  EXPECT_FALSE(set);
}

TEST(PlaneSet, ImagePlanesAreZeroDisjointAndNotAPowerOfTwoApart) {
  struct Case {
    const char* name;
    int rows;
    std::int64_t pixels;
    bool gapped;
  };
  // The 512 * 512 planes are 262144 values long, a power of two, so neighbours must lie further
  // apart than their length. A small image, or a single plane, has no gap to show.
  const Case cases[] = {
      {"large image", 5, 512 * 512, true},
      {"small image keeps the plain layout", 3, 100, false},
      {"one plane", 1, 512 * 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaneSet set = AllocImagePlanes(c.rows, c.pixels);
    ASSERT_TRUE(set);
    EXPECT_EQ(set.RowCount(), c.rows);
    EXPECT_EQ(set.RowLength(), c.pixels);
    for (int i = 0; i < c.rows; ++i) {
      EXPECT_EQ(set[i][0], 0.0);
      EXPECT_EQ(set[i][c.pixels - 1], 0.0);
      set[i][0] = i + 1.0;  // the whole plane is writable
      set[i][c.pixels - 1] = -(i + 1.0);
      if (i > 0) {
        const std::int64_t apart = set[i] - set[i - 1];
        EXPECT_GE(apart, c.pixels);
        EXPECT_EQ(apart != c.pixels, c.gapped);
      }
    }
    // Reading back after all planes are written exposes overlap: a shared element would hold a
    // later plane's value.
    for (int i = 0; i < c.rows; ++i) {
      EXPECT_EQ(set[i][0], i + 1.0);
      EXPECT_EQ(set[i][c.pixels - 1], -(i + 1.0));
    }
    FreePlaneSet(c.rows, set);
    EXPECT_FALSE(set);
  }
}

TEST(PlaneSet, ZeroRowsGiveATableWithoutBlock) {
  PlaneSet set = AllocPlaneSet(0, 100);
  EXPECT_TRUE(set);
  EXPECT_EQ(set.RowCount(), 0);
}

// Negative sizes must be refused before any arithmetic. 2^30 rows of about 2^61 doubles overflow a
// 64-bit byte count, while 2^60 doubles need 2^63 bytes, a count that fits in unsigned 64 bits but
// that no allocation can meet.
TEST(PlaneSet, ImpossibleSizesGiveNothing) {
  struct Row {
    const char* name;
    int rows;
    std::int64_t length;
  } const kRows[] = {
      {"negative_rows", -1, 4},
      {"negative_length", 2, -4},
      {"bytes_overflow", 1 << 30, std::numeric_limits<std::int64_t>::max() / 4},
      {"more_than_memory", 1, std::int64_t{1} << 60},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(AllocPlaneSet(row.rows, row.length));
  }
}

TEST(PlaneSet, MoveLeavesTheSourceEmpty) {
  PlaneSet a = AllocPlaneSet(2, 2);
  a[1][1] = 4.0;
  PlaneSet b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b[1][1], 4.0);
}

TEST(ZeroArrays, AreZeroAndRefuseNegativeCounts) {
  auto ints = AllocZeroInts(5);
  auto doubles = AllocZeroDoubles(5);
  ASSERT_TRUE(ints && doubles);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ints[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(doubles[static_cast<std::size_t>(i)], 0.0);
  }
  EXPECT_FALSE(AllocZeroInts(-1));
  EXPECT_FALSE(AllocZeroDoubles(-1));
}

}  // namespace
}  // namespace unmix
