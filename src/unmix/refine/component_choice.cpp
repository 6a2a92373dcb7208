#include "unmix/refine/component_choice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"

namespace unmix {
namespace {

// Rows a worker takes at a time. Sums are kept per piece and added in piece
// order, so the bits do not depend on the worker count (of a camera's whole
// numbers, over a pixel table's rows, they are exact besides).
constexpr std::int64_t kPiece = 1024;

// Adds the upper triangle of the outer products of `rows` rows of x (c wide)
// into g (c x c), four rows at a time: a quarter of the loads and stores of g.
UNMIX_TARGET_CLONES("avx2", "default")
void AddOuter(const double* __restrict x, std::int64_t rows, int c, double* __restrict g) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const double* x0 = x + r * c;
    const double* x1 = x0 + c;
    const double* x2 = x1 + c;
    const double* x3 = x2 + c;
    for (int i = 0; i < c; ++i) {
      const double a0 = x0[i], a1 = x1[i], a2 = x2[i], a3 = x3[i];
      double* gi = g + static_cast<std::ptrdiff_t>(i) * c;
      for (int j = i; j < c; ++j) gi[j] += (a0 * x0[j] + a1 * x1[j]) + (a2 * x2[j] + a3 * x3[j]);
    }
  }
  for (; r < rows; ++r) {
    const double* x0 = x + r * c;
    for (int i = 0; i < c; ++i) {
      const double a0 = x0[i];
      double* gi = g + static_cast<std::ptrdiff_t>(i) * c;
      for (int j = i; j < c; ++j) gi[j] += a0 * x0[j];
    }
  }
}

// Sums per piece, added in piece order, the lower triangle filled from the upper.
template <typename Fill>
std::vector<double> SumOuter(std::int64_t count, int c, Fill&& fill) {
  const auto cc = static_cast<std::size_t>(c);
  std::vector<std::vector<double>> parts(static_cast<std::size_t>(platform::PieceCount(count, kPiece)));
  platform::ParallelPieces(count, kPiece, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    std::vector<double> rows(static_cast<std::size_t>(end - begin) * cc);
    for (std::int64_t r = begin; r < end; ++r) fill(r, rows.data() + static_cast<std::size_t>(r - begin) * cc);
    std::vector<double> part(cc * cc, 0.0);
    AddOuter(rows.data(), end - begin, c, part.data());
    parts[static_cast<std::size_t>(piece)] = std::move(part);
  });
  std::vector<double> sum(cc * cc, 0.0);
  for (const std::vector<double>& part : parts)
    for (std::size_t e = 0; e < cc * cc; ++e) sum[e] += part[e];
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j < i; ++j) sum[i * cc + j] = sum[j * cc + i];
  return sum;
}

// Lower-triangular L with L L^T = a (c x c, row-major); false when a is not
// positive definite.
bool Cholesky(const std::vector<double>& a, int c, std::vector<double>& l) {
  const auto cc = static_cast<std::size_t>(c);
  l.assign(cc * cc, 0.0);
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a[i * cc + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * cc + k] * l[j * cc + k];
      if (i == j) {
        if (!(s > 0.0)) return false;
        l[i * cc + i] = std::sqrt(s);
      } else {
        l[i * cc + j] = s / l[j * cc + j];
      }
    }
  return true;
}

// L^-1 a L^-T for symmetric a.
std::vector<double> Whiten(const std::vector<double>& l, const std::vector<double>& a, int c) {
  const auto cc = static_cast<std::size_t>(c);
  // y = L^-1 a, column by column; then L^-1 y^T, which is symmetric.
  const auto solve = [&](const std::vector<double>& b) {
    std::vector<double> x(cc * cc);
    for (std::size_t col = 0; col < cc; ++col)
      for (std::size_t i = 0; i < cc; ++i) {
        double s = b[i * cc + col];
        for (std::size_t k = 0; k < i; ++k) s -= l[i * cc + k] * x[k * cc + col];
        x[i * cc + col] = s / l[i * cc + i];
      }
    return x;
  };
  const std::vector<double> y = solve(a);
  std::vector<double> yt(cc * cc);
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j < cc; ++j) yt[i * cc + j] = y[j * cc + i];
  std::vector<double> w = solve(yt);
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j < i; ++j) w[i * cc + j] = w[j * cc + i] = 0.5 * (w[i * cc + j] + w[j * cc + i]);
  return w;
}

std::vector<double> Eigenvalues(const std::vector<double>& a, int c) {
  cv::Mat m(c, c, CV_64F);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) m.at<double>(i, j) = a[static_cast<std::size_t>(i * c + j)];
  cv::Mat values;
  cv::eigen(m, values);  // descending
  std::vector<double> result(static_cast<std::size_t>(c));
  for (int i = 0; i < c; ++i) result[static_cast<std::size_t>(i)] = values.at<double>(i);
  return result;
}

}  // namespace

int ChooseComponentCount(const SpectralSubspace& subspace, int lowest, int highest,
                         std::vector<double>* residualToNoise) {
  if (residualToNoise != nullptr) residualToNoise->clear();
  int chosen = 0;
  for (int k = lowest; k <= highest; ++k) {
    if (residualToNoise != nullptr) residualToNoise->push_back(SubspaceResidualToNoise(subspace, k));
    // Zero-based, so k = 3 reads the fourth eigenvalue; highest must be a valid index.
    const double next = subspace.eigenvalues[static_cast<std::size_t>(k)];
    if (chosen == 0 && next <= kSignalToNoise * subspace.noiseLevel) chosen = k;
  }
  return chosen == 0 ? highest : chosen;
}

std::vector<double> NeighbourNoise(const std::uint16_t* values, std::int64_t height, std::int64_t width, int channels,
                                   std::int64_t stride) {
  const std::int64_t pixels = height * width;
  if (values == nullptr || channels <= 0 || stride <= 0 || pixels < 2 || (width < 2 && height < 2)) return {};
  // Along the row where there is one, else down the column.
  const std::int64_t step = width >= 2 ? 1 : width;
  const std::int64_t along = width >= 2 ? width : height;
  const std::int64_t count = (pixels + stride - 1) / stride;
  std::vector<double> noise = SumOuter(count, channels, [&](std::int64_t r, double* row) {
    const std::int64_t p = r * stride;
    const std::int64_t place = width >= 2 ? p % width : p / width;
    const std::int64_t q = place + 1 < along ? p + step : p - step;
    const std::uint16_t* a = values + p * channels;
    const std::uint16_t* b = values + q * channels;
    for (int c = 0; c < channels; ++c) row[c] = static_cast<double>(a[c]) - static_cast<double>(b[c]);
  });
  for (double& v : noise) v /= 2.0 * static_cast<double>(count);
  return noise;
}

int CountAboveNeighbourNoise(const PixelTable& table, const std::vector<double>& noise, int lowest, int highest,
                             std::vector<double>* powers) {
  if (powers != nullptr) powers->clear();
  const int c = table.channels;
  const auto cc = static_cast<std::size_t>(c);
  if (c <= 0 || table.pixels <= 0 || table.values == nullptr || noise.size() != cc * cc) return 0;
  double trace = 0.0;
  for (std::size_t i = 0; i < cc; ++i) trace += noise[i * cc + i];
  if (!(trace > 0.0) || !std::isfinite(trace)) return 0;

  std::vector<double> gram =
      SumOuter(table.pixels, c, [&](std::int64_t r, double* row) { std::copy(table.Row(r), table.Row(r) + c, row); });
  std::vector<double> mean(cc, 0.0);
  for (std::int64_t r = 0; r < table.pixels; ++r)
    for (std::size_t i = 0; i < cc; ++i) mean[i] += table.Row(r)[i];
  const auto n = static_cast<double>(table.pixels);
  for (double& v : gram) v /= n;
  for (double& v : mean) v /= n;

  // A dead channel has no noise: a trace-relative floor keeps the factor defined.
  std::vector<double> floored = noise;
  for (std::size_t i = 0; i < cc; ++i) floored[i * cc + i] += 1e-9 * trace / c;
  std::vector<double> l;
  if (!Cholesky(floored, c, l)) return 0;
  const double edge = std::pow(1.0 + std::sqrt(static_cast<double>(c) / n), 2.0);

  // L^-1 v for a vector.
  const auto forward = [&](const std::vector<double>& v) {
    std::vector<double> x(cc);
    for (std::size_t i = 0; i < cc; ++i) {
      double s = v[i];
      for (std::size_t k = 0; k < i; ++k) s -= l[i * cc + k] * x[k];
      x[i] = s / l[i * cc + i];
    }
    return x;
  };
  std::vector<double> w = Whiten(l, gram, c);

  // Neighbours alike: the pixels spread about their mean well beyond their
  // neighbour differences in some direction.
  const std::vector<double> centre = forward(mean);
  std::vector<double> spread = w;
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j < cc; ++j) spread[i * cc + j] -= centre[i] * centre[j];
  if (!(Eigenvalues(spread, c)[0] >= kNeighboursAlike * edge)) return 0;

  // The flat spectrum, whitened as the rest, taken out of both sides.
  std::vector<double> flat = forward(std::vector<double>(cc, 1.0));
  double norm = 0.0;
  for (const double v : flat) norm += v * v;
  norm = std::sqrt(norm);
  for (double& v : flat) v /= norm;
  std::vector<double> wu(cc, 0.0);
  double uwu = 0.0;
  for (std::size_t i = 0; i < cc; ++i) {
    for (std::size_t j = 0; j < cc; ++j) wu[i] += w[i * cc + j] * flat[j];
    uwu += flat[i] * wu[i];
  }
  for (std::size_t i = 0; i < cc; ++i)
    for (std::size_t j = 0; j < cc; ++j) w[i * cc + j] += -flat[i] * wu[j] - wu[i] * flat[j] + flat[i] * uwu * flat[j];

  const std::vector<double> values = Eigenvalues(w, c);
  int above = 0;
  for (const double v : values) {
    if (powers != nullptr) powers->push_back(v / edge);
    if (v > kAboveNoiseEdge * edge) ++above;
  }
  return std::clamp(above, lowest, highest);
}

}  // namespace unmix
