#include "unmix/search/bands/tall_svd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

namespace unmix {
namespace {

using Matrix = std::vector<std::vector<float>>;  // rows x columns

float Reference(const Matrix& a) {
  cv::Mat m(static_cast<int>(a.size()), static_cast<int>(a[0].size()), CV_32F);
  for (int r = 0; r < m.rows; ++r)
    std::memcpy(m.ptr<float>(r), a[static_cast<std::size_t>(r)].data(), sizeof(float) * a[0].size());
  cv::Mat w;
  cv::SVD::compute(m, w, cv::SVD::NO_UV);
  return w.at<float>(m.rows - 1);
}

std::uint32_t Bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Runs the matrices through one decomposer in groups of `group`, measuring
// the rows itself, and through another given each row's range, and expects
// every value bit for bit as OpenCV gives it; returns the fallback count
// (the same both ways).
int ExpectLibraryValues(const std::vector<Matrix>& matrices, int group) {
  const int k = static_cast<int>(matrices[0].size());
  const int m = static_cast<int>(matrices[0][0].size());
  TallSvd measuring(k, m);
  TallSvd told(k, m);
  for (std::size_t first = 0; first < matrices.size(); first += static_cast<std::size_t>(group)) {
    const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(group), matrices.size() - first));
    std::vector<const float*> rows;
    std::vector<RowRange> ranges;
    for (int l = 0; l < count; ++l) {
      for (const auto& row : matrices[first + static_cast<std::size_t>(l)]) {
        rows.push_back(row.data());
        ranges.push_back(RangeOf(row.data(), m));
      }
    }
    float values[TallSvd::kLanes];
    float valuesTold[TallSvd::kLanes];
    measuring.SmallestSingular(rows.data(), count, values);
    told.SmallestSingular(rows.data(), count, valuesTold, ranges.data());
    for (int l = 0; l < count; ++l) {
      const float expected = Reference(matrices[first + static_cast<std::size_t>(l)]);
      EXPECT_EQ(Bits(values[l]), Bits(expected))
          << "matrix " << first + static_cast<std::size_t>(l) << ": " << values[l] << " against " << expected;
      EXPECT_EQ(Bits(valuesTold[l]), Bits(expected)) << "matrix " << first + static_cast<std::size_t>(l)
                                                     << " with ranges: " << valuesTold[l] << " against " << expected;
    }
  }
  EXPECT_EQ(measuring.Fallbacks(), told.Fallbacks());
  return measuring.Fallbacks();
}

// Band means of root-scaled mixtures: strongly correlated rows, as the band
// partition builds them, with a small last singular value.
Matrix Mixture(std::mt19937& rng, int k, int m, float scale) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> mix(static_cast<std::size_t>(3 * k));
  for (float& v : mix) v = u(rng);
  Matrix a(static_cast<std::size_t>(k), std::vector<float>(static_cast<std::size_t>(m)));
  for (int c = 0; c < m; ++c) {
    const float w[3] = {u(rng), u(rng), u(rng)};
    for (int r = 0; r < k; ++r) {
      float s = 0.01f * u(rng);
      for (int q = 0; q < 3; ++q) s += w[q] * mix[static_cast<std::size_t>(3 * r + q)];
      a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = scale * std::sqrt(s);
    }
  }
  return a;
}

TEST(TallSvd, GivesOpenCvsValuesBitForBit) {
  ASSERT_TRUE(TallSvd::ReplicaMatchesLibrary()) << "this LAPACK does not reduce as the reference one does";
  std::mt19937 rng(7);
  struct Shape {
    int columns;
    float scale;
  };
  const Shape kShapes[] = {{256, 1.0f}, {257, 1.0f}, {1000, 0.001f}, {4099, 1.0f}, {16384, 1.0f}, {3001, 900.0f}};
  for (const int k : {2, 3, 4}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(testing::Message() << k << " x " << shape.columns << " scaled " << shape.scale);
      std::vector<Matrix> matrices;
      for (int i = 0; i < 11; ++i) matrices.push_back(Mixture(rng, k, shape.columns, shape.scale));
      // Independent uniform rows: a large last singular value.
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      Matrix independent(static_cast<std::size_t>(k), std::vector<float>(static_cast<std::size_t>(shape.columns)));
      for (auto& row : independent)
        for (float& v : row) v = u(rng);
      matrices.push_back(independent);
      EXPECT_EQ(ExpectLibraryValues(matrices, TallSvd::kLanes), 0);
      EXPECT_EQ(ExpectLibraryValues(matrices, 3), 0);
    }
  }
}

// Matrices the side-by-side reduction leaves to OpenCV, each in a group of
// ordinary ones, which must come out unharmed. Where the replica's sums could
// part from snrm2's, the matrix must go to OpenCV even when the values happen
// to agree; a tiny value in a later row is mixed away by the first
// reflector, and equal rows leave no exact zero behind.
TEST(TallSvd, MatricesOffTheCommonPathGetOpenCvsValues) {
  std::mt19937 rng(11);
  const int m = 600;
  struct Case {
    const char* name;
    void (*spoil)(Matrix& a);
    int fallbacks;
  };
  const Case kCases[] = {
      {"zero row", [](Matrix& a) { std::fill(a[1].begin(), a[1].end(), 0.0f); }, 1},
      {"zero first row", [](Matrix& a) { std::fill(a[0].begin(), a[0].end(), 0.0f); }, 1},
      {"trailing zeros", [](Matrix& a) { std::fill(a[0].begin() + 1, a[0].end(), 0.0f); }, 1},
      {"last column zero",
       [](Matrix& a) {
         for (auto& row : a) row.back() = 0.0f;
       },
       1},
      {"equal rows", [](Matrix& a) { a[1] = a[0]; }, 0},
      {"tiny values",
       [](Matrix& a) {
         for (auto& row : a)
           for (float& v : row) v *= 1e-12f;
       },
       1},
      {"huge values",
       [](Matrix& a) {
         for (auto& row : a)
           for (float& v : row) v *= 1e12f;
       },
       1},
      {"all zero",
       [](Matrix& a) {
         for (auto& row : a) std::fill(row.begin(), row.end(), 0.0f);
       },
       1},
      {"one tiny value in the first row", [](Matrix& a) { a[0][250] = 1e-30f; }, 1},
      {"one tiny value in a later row", [](Matrix& a) { a[1][250] = -1e-30f; }, 0},
  };
  for (const int k : {2, 3, 4}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << k << " rows, " << c.name);
      std::vector<Matrix> matrices;
      for (int i = 0; i < TallSvd::kLanes; ++i) matrices.push_back(Mixture(rng, k, m, 1.0f));
      c.spoil(matrices[3]);
      EXPECT_EQ(ExpectLibraryValues(matrices, TallSvd::kLanes), c.fallbacks);
    }
  }
}

TEST(TallSvd, FewColumnsAndNotANumberGoToOpenCv) {
  std::mt19937 rng(3);
  std::vector<Matrix> narrow{Mixture(rng, 3, 40, 1.0f), Mixture(rng, 3, 40, 1.0f)};
  EXPECT_EQ(ExpectLibraryValues(narrow, 2), 0);  // never attempted

  std::vector<Matrix> spoilt{Mixture(rng, 4, 300, 1.0f), Mixture(rng, 4, 300, 1.0f)};
  spoilt[1][2][17] = std::numeric_limits<float>::quiet_NaN();
  TallSvd svd(4, 300);
  std::vector<const float*> rows;
  for (const Matrix& a : spoilt)
    for (const auto& row : a) rows.push_back(row.data());
  float values[2];
  svd.SmallestSingular(rows.data(), 2, values);
  // LAPACK refuses a matrix holding NaN and OpenCV then returns whatever its
  // buffer held, so only the neighbour's value and the hand-over are defined.
  EXPECT_EQ(Bits(values[0]), Bits(Reference(spoilt[0])));
  EXPECT_EQ(svd.Fallbacks(), 1);
}

}  // namespace
}  // namespace unmix
