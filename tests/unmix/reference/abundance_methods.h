#pragma once

// Reference for the non-negative, weighted and real-time abundance methods, one pixel at a time.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix::reference {

constexpr double kPivotLimit = 1e-8;

// Tables of a test's size: running out of memory here is a broken test
// machine, not a case the methods are compared on.
inline PlaneSet Planes(int rows, std::int64_t columns) {
  PlaneSet set = AllocPlaneSet(rows, columns);
  if (!set) throw std::bad_alloc();
  return set;
}

struct ActiveSetWork {
  PlaneSet y, a, at, g, h, l, u, z, x;
  std::unique_ptr<int[]> active;
};

// Dense toolkit.
// Written as a negated strict test so that NaN counts as a failing pivot.
inline bool DiagonalUsable(int n, const PlaneSet& t) {
  for (int i = 0; i < n; ++i) {
    if (!(std::fabs(t[i][i]) > kPivotLimit)) return false;
  }
  return true;
}

inline void ZeroSolution(PlaneSet& x, int solutionLength) {
  for (int i = 0; i < solutionLength; ++i) x[i][0] = 0.0;
}

inline void Transpose(int rows, int cols, const PlaneSet& a, PlaneSet& t) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) t[j][i] = a[i][j];
  }
}

inline void Multiply(int m, int n, int p, const PlaneSet& a, const PlaneSet& b, PlaneSet& c) {
  for (int i = 0; i < m; ++i) {
    const double* aRow = a[i];
    double* cRow = c[i];
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += aRow[k] * b[k][j];
      cRow[j] = sum;
    }
  }
}

inline void DecomposeLU(int n, const PlaneSet& a, PlaneSet& l, PlaneSet& u) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j < i) {
        u[i][j] = 0.0;
        continue;
      }
      double sum = 0.0;
      for (int m = 0; m < i; ++m) sum += l[i][m] * u[m][j];
      u[i][j] = a[i][j] - sum;
    }
    for (int row = 0; row < n; ++row) {
      if (row < i) {
        l[row][i] = 0.0;
        continue;
      }
      double sum = 0.0;
      for (int m = 0; m < i; ++m) sum += l[row][m] * u[m][i];
      // The diagonal is u/u on purpose: exactly 1, or NaN for a zero pivot.
      l[row][i] = (a[row][i] - sum) / u[i][i];
    }
  }
}

inline int SolveLower(int n, const PlaneSet& l, const PlaneSet& b, PlaneSet& z) {
  if (!reference::DiagonalUsable(n, l)) return -1;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int m = 0; m < i; ++m) sum += l[i][m] * z[m][0];
    z[i][0] = (b[i][0] - sum) / l[i][i];
  }
  return 0;
}

inline int SolveUpper(int n, const PlaneSet& u, const PlaneSet& z, PlaneSet& x) {
  if (!reference::DiagonalUsable(n, u)) return -1;
  for (int i = n - 1; i >= 0; --i) {
    double sum = 0.0;
    for (int m = n - 1; m > i; --m) sum += u[i][m] * x[m][0];
    x[i][0] = (z[i][0] - sum) / u[i][i];
  }
  return 0;
}

inline void SolveFactored(int n, const PlaneSet& l, const PlaneSet& u, const PlaneSet& b, PlaneSet& z, PlaneSet& x,
                          int solutionLength, MessageSink& messages) {
  if (reference::SolveLower(n, l, b, z) != 0) {
    messages.Print(kLuErrorY);
    reference::ZeroSolution(x, solutionLength);
  }
  // Runs even after a failed lower solve, on whatever z still holds: both
  // messages for a zero pivot, only the second for a tiny non-zero one.
  if (reference::SolveUpper(n, u, z, x) != 0) {
    messages.Print(kLuErrorX);
    reference::ZeroSolution(x, solutionLength);
  }
}

inline void SolveSystem(int n, const PlaneSet& a, const PlaneSet& b, PlaneSet& l, PlaneSet& u, PlaneSet& z, PlaneSet& x,
                        int solutionLength, MessageSink& messages) {
  reference::DecomposeLU(n, a, l, u);
  reference::SolveFactored(n, l, u, b, z, x, solutionLength, messages);
}

// Active-set passes.
inline void AllocActiveSetWork(int n, int k, ActiveSetWork& work) {
  work.y = Planes(n, 1);
  work.a = Planes(n, k);
  work.at = Planes(k, n);
  work.g = Planes(k, k);
  work.h = Planes(k, 1);
  work.l = Planes(k, k);
  work.u = Planes(k, k);
  work.z = Planes(k, 1);
  work.x = Planes(k, 1);
  work.active = std::make_unique<int[]>(static_cast<std::size_t>(k));
}

inline void ActivateAll(int k, ActiveSetWork& work) {
  for (int comp = 0; comp < k; ++comp) work.active[comp] = 1;
}

inline int BuildActiveSpectra(int n, int k, const PlaneSet& spectra, ActiveSetWork& work) {
  for (int c = 0; c < n; ++c) {
    const double* from = spectra[c];
    double* to = work.a[c];
    int column = 0;
    for (int comp = 0; comp < k; ++comp) {
      if (work.active[comp] == 1) to[column++] = from[comp];
    }
  }
  int m = 0;
  for (int comp = 0; comp < k; ++comp) m += work.active[comp] == 1 ? 1 : 0;
  return m;
}

inline bool DropMostNegative(int k, ActiveSetWork& work) {
  double lowest = 0.0;
  int marked = -1;
  int r = 0;
  for (int comp = 0; comp < k; ++comp) {
    if (work.active[comp] != 1) continue;
    // Strictly smaller: the first of equal minima is dropped, and 0 never is.
    if (work.x[r][0] < lowest) {
      lowest = work.x[r][0];
      marked = comp;
    }
    ++r;
  }
  if (marked < 0) return false;
  work.active[marked] = -1;
  return true;
}

inline void StoreActiveSolution(int k, double brightness, std::int64_t pixel, const ActiveSetWork& work,
                                PlaneSet& abundances) {
  const bool dark = !(brightness >= 1e-9);
  int r = 0;
  for (int comp = 0; comp < k; ++comp) {
    double value = 0.0;
    if (work.active[comp] == 1) value = work.x[r++][0];
    abundances[comp][pixel] = dark ? 0.0 : value;
  }
}

// Non-negative method.
inline int UnmixNonNegative(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra,
                            PlaneSet& abundances, MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  ActiveSetWork work;
  reference::AllocActiveSetWork(n, k, work);

  int lastActive = k;
  for (std::int64_t p = 0; p < pixels; ++p) {
    double brightness = 0.0;
    for (int c = 0; c < n; ++c) {
      const double value = channels[c][p];
      work.y[c][0] = value;
      brightness += value;
    }

    reference::ActivateAll(k, work);
    int m = 0;
    while (true) {
      m = reference::BuildActiveSpectra(n, k, spectra, work);
      if (m == 0) break;
      reference::Transpose(n, m, work.a, work.at);
      reference::Multiply(m, n, m, work.at, work.a, work.g);
      reference::Multiply(m, n, 1, work.at, work.y, work.h);
      reference::SolveSystem(m, work.g, work.h, work.l, work.u, work.z, work.x, k, messages);
      // Each pass drops exactly one component, so a pixel takes at most K solves.
      if (!reference::DropMostNegative(k, work)) break;
    }
    lastActive = m;
    reference::StoreActiveSolution(k, brightness, p, work, abundances);
  }
  // Only the last pixel decides the result; every plane is complete either way.
  return lastActive == 0 ? -1 : 1;
}

// Real-time method's bands: each spectrum rescaled to peak at 1 (its peak
// the first channel of its largest value, compared from -100000 up; a
// spectrum peaking at 0 is left alone), band bounds at the midpoints between
// the sorted peaks and the input channel count, and row j of the K x K band
// matrix the spectra summed over band j (channels from max(bound j, 0) below
// min(bound j+1, n - 1)).
inline PlaneSet BandMatrix(const UnmixParams& params, PlaneSet& spectra, std::array<int, kMaxComponents + 1>& bounds) {
  const int n = params.channels;
  const int k = params.components;
  std::vector<int> ends;
  for (int comp = 0; comp < k; ++comp) {
    int peak = 0;
    double best = -100000.0;
    for (int c = 0; c < n; ++c) {
      if (spectra[c][comp] > best) {
        best = spectra[c][comp];
        peak = c;
      }
    }
    ends.push_back(peak);
    if (best != 1.0 && best != 0.0) {
      for (int c = 0; c < n; ++c) spectra[c][comp] /= best;
    }
  }
  ends.push_back(params.inputChannels);
  std::sort(ends.begin(), ends.end());
  bounds[0] = 0;
  for (int j = 0; j < k; ++j) bounds[j + 1] = (ends[j] + ends[j + 1]) / 2;
  PlaneSet m = Planes(k, k);
  for (int j = 0; j < k; ++j) {
    for (int comp = 0; comp < k; ++comp) {
      double sum = 0.0;
      for (int c = std::max(bounds[j], 0); c < std::min(bounds[j + 1], n - 1); ++c) sum += spectra[c][comp];
      m[j][comp] = sum;
    }
  }
  return m;
}

// Real-time method: one system per block, each block's band sums read
// straight from the planes. Blocks of at least one pixel.
inline int UnmixRealTime(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                         MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const int block = params.blockSize;
  assert(block >= 1);
  std::array<int, kMaxComponents + 1> bounds{};
  PlaneSet m = reference::BandMatrix(params, spectra, bounds);
  PlaneSet l = Planes(k, k), u = Planes(k, k);
  PlaneSet b = Planes(k, 1), z = Planes(k, 1), x = Planes(k, 1);
  reference::DecomposeLU(k, m, l, u);
  const std::int64_t width = params.width;
  for (int by = 0; by < params.height - block; by += block) {
    for (int bx = 0; bx < params.width - block; bx += block) {
      for (int j = 0; j < k; ++j) {
        double bandSum = 0.0;
        for (int c = std::max(bounds[j], 0); c < std::min(bounds[j + 1], n - 1); ++c) {
          double sum = 0.0;
          for (int line = by; line < by + block; ++line)
            for (int col = bx; col < bx + block; ++col) sum += channels[c][line * width + col];
          bandSum += sum / static_cast<double>(block * block);
        }
        b[j][0] = bandSum;
      }
      reference::SolveFactored(k, l, u, b, z, x, k, messages);
      for (int comp = 0; comp < k; ++comp) {
        const double value = x[comp][0] >= 0.0 ? x[comp][0] : 0.0;
        for (int line = by; line < by + block; ++line)
          for (int col = bx; col < bx + block; ++col) abundances[comp][line * width + col] = value;
      }
    }
  }
  return 1;
}

// Weighted method.
inline int ComputeChannelWeights(const ImageDims& dims, int channelCount, const double* thresholds,
                                 const PlaneSet& channels, PlaneSet& weights);
inline int SolveWeightedNonNegative(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& spectra,
                                    const PlaneSet& weights, PlaneSet& abundances, MessageSink& messages);

// The edge rule; the comparison is strict and NaN fails it.
inline double EdgeWeight(double v, double threshold) { return std::fabs(v) > threshold ? 1.0 / v : 0.0; }

inline int UnmixWeighted(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                         MessageSink& messages) {
  const int n = params.channels;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  const std::vector<double> thresholds(static_cast<std::size_t>(n), static_cast<double>(params.weightThreshold));
  PlaneSet weights = Planes(n, pixels);
  reference::ComputeChannelWeights(DimsOf(params), n, thresholds.data(), channels, weights);
  return reference::SolveWeightedNonNegative(params, channels, spectra, weights, abundances, messages);
}

inline int ComputeChannelWeights(const ImageDims& dims, int channelCount, const double* thresholds,
                                 const PlaneSet& channels, PlaneSet& weights) {
  const std::int64_t width = dims.width;
  const std::int64_t height = dims.height;
  const auto inside = [&](std::int64_t line, std::int64_t col) {
    return line >= 0 && line < height && col >= 0 && col < width;
  };

  for (int c = 0; c < channelCount; ++c) {
    const double* plane = channels[c];
    double* weight = weights[c];
    const double t = thresholds[c];

    for (std::int64_t line = 1; line < height - 1; ++line) {
      for (std::int64_t col = 1; col < width - 1; ++col) {
        double sum = 0.0;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
          for (std::int64_t dx = -1; dx <= 1; ++dx) sum += plane[(line + dy) * width + col + dx];
        }
        const double v = plane[line * width + col];
        weight[line * width + col] = std::fabs(v) > t ? 1.0 / (sum * 0.3333333333333333) : 0.0;
      }
    }

    // The edge rule takes one column and line on the left and top but two on
    // the right and bottom, overwriting the 3x3 weights of width-2 and
    // height-2. Below 2 x 2 some of these positions lie outside: skip them.
    for (std::int64_t line = 0; line < height; ++line) {
      for (const std::int64_t col : {std::int64_t{0}, width - 2, width - 1}) {
        if (!inside(line, col)) continue;
        weight[line * width + col] = reference::EdgeWeight(plane[line * width + col], t);
      }
    }
    for (std::int64_t col = 0; col < width; ++col) {
      for (const std::int64_t line : {std::int64_t{0}, height - 2, height - 1}) {
        if (!inside(line, col)) continue;
        weight[line * width + col] = reference::EdgeWeight(plane[line * width + col], t);
      }
    }
  }
  return 1;
}

inline int SolveWeightedNonNegative(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& spectra,
                                    const PlaneSet& weights, PlaneSet& abundances, MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  ActiveSetWork work;
  reference::AllocActiveSetWork(n, k, work);
  PlaneSet d = Planes(n, n);
  PlaneSet o = Planes(k, n);

  int lastActive = k;
  for (std::int64_t p = 0; p < pixels; ++p) {
    double brightness = 0.0;
    for (int c = 0; c < n; ++c) {
      const double value = channels[c][p];
      work.y[c][0] = value;
      // Samples below one grey level carry no information worth a weight.
      d[c][c] = std::fabs(value) < 1.0 ? 0.0 : weights[c][p];
      brightness += value;
    }

    reference::ActivateAll(k, work);
    int m = 0;
    while (true) {
      m = reference::BuildActiveSpectra(n, k, spectra, work);
      if (m == 0) break;
      reference::Transpose(n, m, work.a, work.at);
      reference::Multiply(m, n, n, work.at, d, o);
      reference::Multiply(m, n, m, o, work.a, work.g);
      reference::Multiply(m, n, 1, o, work.y, work.h);
      reference::SolveSystem(m, work.g, work.h, work.l, work.u, work.z, work.x, k, messages);
      if (!reference::DropMostNegative(k, work)) break;
    }
    lastActive = m;
    reference::StoreActiveSolution(k, brightness, p, work, abundances);
  }
  return lastActive == 0 ? -1 : 1;
}

}  // namespace unmix::reference
