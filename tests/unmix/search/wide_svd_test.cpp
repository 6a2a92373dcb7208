#include "unmix/search/wide_svd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unmix {
namespace {

// k rows x n columns, row-major, as the component count builds them.
struct Wide {
  std::string name;
  int k = 0;
  int n = 0;
  std::vector<float> values;
};

std::vector<float> OpenCvValues(const Wide& a) {
  const cv::Mat m(a.k, a.n, CV_32F, const_cast<float*>(a.values.data()));
  cv::Mat w;
  cv::SVD::compute(m, w, cv::SVD::NO_UV);
  return std::vector<float>(w.ptr<float>(), w.ptr<float>() + w.rows);
}

// The replica's values, or none when it stepped aside.
std::vector<float> ReplicaValues(const Wide& a) {
  const std::int64_t stride = WideSvd::StrideFor(a.k);
  std::vector<float> rows(static_cast<std::size_t>(a.n * stride), -1.0f);
  for (int j = 0; j < a.n; ++j) {
    for (int r = 0; r < a.k; ++r)
      rows[static_cast<std::size_t>(WideSvd::Place(a.n, j, r))] = a.values[static_cast<std::size_t>(r * a.n + j)];
    for (int r = a.k; r < stride; ++r) rows[static_cast<std::size_t>(WideSvd::Place(a.n, j, r))] = 0.0f;
  }
  std::vector<float> values(static_cast<std::size_t>(a.k));
  if (!WideSvd::SingularValues(rows.data(), a.n, a.k, stride, values.data())) return {};
  return values;
}

// Root-scaled mixtures of `sources` smooth spectra with shot noise, as the
// bright samples of a cube are: a few large values and many small ones.
Wide Mixtures(std::mt19937& rng, int k, int n, int sources, double noise) {
  Wide a{"mixtures k=" + std::to_string(k) + " n=" + std::to_string(n) + " sources=" + std::to_string(sources), k, n,
         std::vector<float>(static_cast<std::size_t>(k * n))};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> peaks(static_cast<std::size_t>(sources));
  for (double& p : peaks) p = unit(rng);
  for (int j = 0; j < n; ++j) {
    std::vector<double> weights(static_cast<std::size_t>(sources));
    for (double& w : weights) w = 2000.0 * unit(rng);
    for (int r = 0; r < k; ++r) {
      const double x = (r + 0.5) / k;
      double grey = 5.0;
      for (int s = 0; s < sources; ++s) {
        const double d = x - peaks[static_cast<std::size_t>(s)];
        grey += weights[static_cast<std::size_t>(s)] * std::exp(-20.0 * d * d);
      }
      grey = std::max(0.0, grey + noise * std::sqrt(grey) * gauss(rng));
      a.values[static_cast<std::size_t>(r * n + j)] = static_cast<float>(std::sqrt(std::round(grey)) / 4096.0);
    }
  }
  return a;
}

TEST(WideSvd, GivesOpenCvsValuesBitForBit) {
  for (const int k : {1, 2, 5, 8, 9, 16, 31, 32, 33, 64, 100, 128}) {
    ASSERT_TRUE(WideSvd::MatchesLibrary(k)) << "k = " << k << ": this LAPACK does not reduce as the reference one does";
  }
  std::mt19937 rng(3301);
  std::vector<Wide> cases;
  for (const int k : {2, 7, 16, 32, 128})
    for (const int n : {256, 1000, 40000}) cases.push_back(Mixtures(rng, k, n, 3, 1.0));
  cases.push_back(Mixtures(rng, 32, 5000, 1, 0.0));   // rank one but for rounding
  cases.push_back(Mixtures(rng, 32, 5000, 6, 0.0));   // more sources than the count allows
  cases.push_back(Mixtures(rng, 24, 3000, 4, 20.0));  // heavy noise
  {
    Wide spread = Mixtures(rng, 12, 2000, 2, 1.0);
    spread.name = "values over many binades";
    for (std::size_t i = 0; i < spread.values.size(); i += 7) spread.values[i] *= std::ldexp(1.0f, -20 + int(i % 30));
    cases.push_back(spread);
  }
  int replicated = 0;
  for (const Wide& a : cases) {
    SCOPED_TRACE(a.name);
    const std::vector<float> expected = OpenCvValues(a);
    const std::vector<float> replica = ReplicaValues(a);
    if (replica.empty()) continue;
    ++replicated;
    ASSERT_EQ(replica.size(), expected.size());
    EXPECT_EQ(std::memcmp(replica.data(), expected.data(), sizeof(float) * replica.size()), 0)
        << "smallest " << replica.back() << " against " << expected.back();
  }
  // Only the matrix over many binades may leave the common path.
  EXPECT_GE(replicated, static_cast<int>(cases.size()) - 1);
}

TEST(WideSvd, StepsAsideWhereLapackLeavesTheCommonPath) {
  std::mt19937 rng(77);
  const Wide base = Mixtures(rng, 8, 600, 3, 1.0);
  struct Case {
    const char* name;
    void (*change)(Wide&);
  };
  const Case kCases[] = {
      {"too few columns", [](Wide& a) { a.n = 200, a.values.resize(static_cast<std::size_t>(a.k * a.n)); }},
      {"a value that is not a number", [](Wide& a) { a.values[17] = std::numeric_limits<float>::quiet_NaN(); }},
      {"an infinite value", [](Wide& a) { a.values[3] = std::numeric_limits<float>::infinity(); }},
      {"values LAPACK rescales",
       [](Wide& a) {
         for (float& v : a.values) v *= std::ldexp(1.0f, 40);
       }},
      {"an all-zero row",
       [](Wide& a) {
         for (int j = 0; j < a.n; ++j) a.values[static_cast<std::size_t>(3 * a.n + j)] = 0.0f;
       }},
      {"a last sample of zeros, trimmed by slarf",
       [](Wide& a) {
         for (int r = 0; r < a.k; ++r) a.values[static_cast<std::size_t>(r * a.n + a.n - 1)] = 0.0f;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Wide a = base;
    c.change(a);
    EXPECT_TRUE(ReplicaValues(a).empty());
  }
  EXPECT_FALSE(ReplicaValues(base).empty());
  Wide wide = base;
  wide.k = WideSvd::kMaxRows + 1;
  EXPECT_FALSE(WideSvd::MatchesLibrary(wide.k));
}

}  // namespace
}  // namespace unmix
