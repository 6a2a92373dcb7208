#include "unmix/solvers/linear_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"

namespace unmix {
namespace {

// The first row sets the width, so there must be at least one row and no row may be longer than
// the first.
PlaneSet Matrix(const std::vector<std::vector<double>>& rows) {
  PlaneSet m = AllocPlaneSet(static_cast<int>(rows.size()), static_cast<std::int64_t>(rows[0].size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) m[static_cast<std::int64_t>(i)][j] = rows[i][j];
  }
  return m;
}

PlaneSet Column(const std::vector<double>& values) {
  PlaneSet v = AllocPlaneSet(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i) v[static_cast<std::int64_t>(i)][0] = values[i];
  return v;
}

// Working matrices of one solve, with room for four unknowns as the methods have.
struct Solve {
  PlaneSet l = AllocPlaneSet(4, 4);
  PlaneSet u = AllocPlaneSet(4, 4);
  PlaneSet z = AllocPlaneSet(4, 1);
  PlaneSet x = AllocPlaneSet(4, 1);
};

TEST(LinearAlgebra, TransposeAndMultiplyFormNormalEquations) {
  const PlaneSet a = Matrix({{1, 2}, {3, 4}, {5, 6}});
  PlaneSet t = AllocPlaneSet(2, 3);
  Transpose(3, 2, a, t);
  EXPECT_EQ(t[0][2], 5.0);
  EXPECT_EQ(t[1][0], 2.0);

  PlaneSet g = AllocPlaneSet(2, 2);
  g[0][0] = 99.0;  // stale content must not leak into the product
  Multiply(2, 3, 2, t, a, g);
  // Entry (i, j) is the dot product of columns i and j of a, so the result is symmetric: 35 and 56
  // on the diagonal, 44 off it.
  EXPECT_EQ(g[0][0], 1.0 + 9.0 + 25.0);
  EXPECT_EQ(g[0][1], 2.0 + 12.0 + 30.0);
  EXPECT_EQ(g[1][0], g[0][1]);
  EXPECT_EQ(g[1][1], 4.0 + 16.0 + 36.0);
}

TEST(LinearAlgebra, MultiplyUsesOnlyTheLeadingBlock) {
  // A 3 x 3 matrix used as its leading 2 x 2, as the active-set passes do.
  const PlaneSet a = Matrix({{1, 2, 100}, {3, 4, 100}, {100, 100, 100}});
  // The 100s would show at once if the third row or column took part: c[0][0] would be 1 + 0 + 100
  // * 100 = 10001 instead of 1.
  const PlaneSet b = Matrix({{1, 0, 100}, {0, 1, 100}, {100, 100, 100}});
  PlaneSet c = AllocPlaneSet(3, 3);
  Multiply(2, 2, 2, a, b, c);
  EXPECT_EQ(c[0][0], 1.0);
  EXPECT_EQ(c[0][1], 2.0);
  EXPECT_EQ(c[1][0], 3.0);
  EXPECT_EQ(c[1][1], 4.0);
  EXPECT_EQ(c[2][2], 0.0);
  EXPECT_EQ(c[0][2], 0.0);
}

TEST(LinearAlgebra, FactorsReproduceTheMatrixWithUnitLowerDiagonal) {
  // Elimination without row exchanges meets the pivots 4, 4, 10 and 9, all far from zero, so l
  // times u must give back a itself and not a row permutation of it.
  const PlaneSet a = Matrix({{4, 3, 2, 1}, {8, 10, 5, 3}, {-4, 1, 9, 2}, {2, 7, 3, 11}});
  PlaneSet l = AllocPlaneSet(4, 4);
  PlaneSet u = AllocPlaneSet(4, 4);
  DecomposeLU(4, a, l, u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l[i][i], 1.0);
    for (int j = 0; j < 4; ++j) {
      if (j > i) {
        EXPECT_EQ(l[i][j], 0.0);
      }
      if (j < i) {
        EXPECT_EQ(u[i][j], 0.0);
      }
      double product = 0.0;
      for (int m = 0; m < 4; ++m) product += l[i][m] * u[m][j];
      EXPECT_NEAR(product, a[i][j], 1e-12) << "at " << i << "," << j;
    }
  }
}

TEST(LinearAlgebra, SolveSystemRecoversAKnownSolution) {
  platform::StringConsole console;
  MessageSink sink(console);
  const PlaneSet a = Matrix({{2, 1, 0}, {1, 3, 1}, {0, 1, 4}});
  // b = a * (1, -2, 3)
  const PlaneSet b = Column({0, -2, 10});
  Solve s;
  SolveSystem(3, a, b, s.l, s.u, s.z, s.x, 4, sink);
  EXPECT_NEAR(s.x[0][0], 1.0, 1e-12);
  EXPECT_NEAR(s.x[1][0], -2.0, 1e-12);
  EXPECT_NEAR(s.x[2][0], 3.0, 1e-12);
  EXPECT_EQ(console.Text(), "");
}

TEST(LinearAlgebra, ZeroFirstPivotPrintsBothMessagesAndZeroesTheWholeSolution) {
  platform::StringConsole console;
  MessageSink sink(console);
  const PlaneSet a = Matrix({{0, 1}, {1, 0}});  // regular, but not without pivoting
  const PlaneSet b = Column({3, 4});
  Solve s;
  for (int i = 0; i < 4; ++i) s.x[i][0] = 7.0;  // a previous pixel's solution
  SolveSystem(2, a, b, s.l, s.u, s.z, s.x, 4, sink);
  EXPECT_EQ(console.Text(), std::string(kLuErrorY) + kLuErrorX);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.x[i][0], 0.0) << "entry " << i;
}

TEST(LinearAlgebra, PivotMustBeStrictlyAboveTheLimit) {
  struct Row {
    const char* name;
    double pivot;
    bool solved;
  };
  const Row kRows[] = {
      {"exactly_limit_fails", 1e-8, false},
      {"negative_limit_fails", -1e-8, false},
      {"just_above_passes", 1.0000001e-8, true},
      {"negative_just_above_passes", -1.0000001e-8, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    platform::StringConsole console;
    MessageSink sink(console);
    const PlaneSet a = Matrix({{row.pivot, 0}, {0, 1}});
    const PlaneSet b = Column({row.pivot * 5.0, 6});
    Solve s;
    SolveSystem(2, a, b, s.l, s.u, s.z, s.x, 2, sink);
    if (row.solved) {
      EXPECT_EQ(console.Text(), "");
      EXPECT_DOUBLE_EQ(s.x[0][0], 5.0);
      EXPECT_EQ(s.x[1][0], 6.0);
    } else {
      // A tiny non-zero pivot still gives a unit lower diagonal: only the upper step fails.
      EXPECT_EQ(console.Text(), kLuErrorX);
      EXPECT_EQ(s.x[0][0], 0.0);
      EXPECT_EQ(s.x[1][0], 0.0);
    }
  }
}

TEST(LinearAlgebra, FailedTriangularSolvesLeaveTheirResultUntouched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    double diagonal;
  };
  // NaN compares false with everything, so it is rejected only if the test asks whether the pivot
  // is above the limit, not whether it is at or below it.
  const Row kRows[] = {{"zero", 0.0}, {"at_limit", 1e-8}, {"not_a_number", nan}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The bad diagonal sits in the row that forward substitution reaches last. Row 0 alone could
    // be solved as 1, so finding 42 there shows that nothing is written before every pivot has
    // passed.
    const PlaneSet t = Matrix({{1, 0}, {0.5, row.diagonal}});
    const PlaneSet b = Column({1, 1});
    PlaneSet out = Column({42, 43});
    EXPECT_EQ(SolveLower(2, t, b, out), -1);
    EXPECT_EQ(out[0][0], 42.0);
    EXPECT_EQ(out[1][0], 43.0);
    // Back substitution starts at the bottom, so here the bad diagonal goes into row 0, again the
    // last one reached.
    const PlaneSet upper = Matrix({{row.diagonal, 0.5}, {0, 1}});
    EXPECT_EQ(SolveUpper(2, upper, b, out), -1);
    EXPECT_EQ(out[0][0], 42.0);
    EXPECT_EQ(out[1][0], 43.0);
  }
}

TEST(LinearAlgebra, SolveFactoredReusesOneFactorisation) {
  platform::StringConsole console;
  MessageSink sink(console);
  const PlaneSet a = Matrix({{4, 1}, {2, 3}});
  Solve s;
  DecomposeLU(2, a, s.l, s.u);
  // a * (1, 2) = (6, 8); a * (-1, 3) = (-1, 7)
  const PlaneSet b1 = Column({6, 8});
  const PlaneSet b2 = Column({-1, 7});
  SolveFactored(2, s.l, s.u, b1, s.z, s.x, 2, sink);
  EXPECT_NEAR(s.x[0][0], 1.0, 1e-15);
  EXPECT_NEAR(s.x[1][0], 2.0, 1e-15);
  SolveFactored(2, s.l, s.u, b2, s.z, s.x, 2, sink);
  EXPECT_NEAR(s.x[0][0], -1.0, 1e-15);
  EXPECT_NEAR(s.x[1][0], 3.0, 1e-15);
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
