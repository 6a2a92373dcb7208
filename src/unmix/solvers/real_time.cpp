#include "unmix/solvers/real_time.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <new>
#include <utility>
#include <cstdint>
#include <vector>

#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {

PlaneSet BandMatrix(UnmixParams& params, PlaneSet& spectra) {
  const int n = params.channels;
  const int k = params.components;
  assert(k >= 1 && k <= kMaxComponents);
  std::array<int, kMaxComponents + 1> peaks{};
  for (int comp = 0; comp < k; ++comp) {
    int peak = 0;
    double best = -100000.0;
    for (int c = 0; c < n; ++c) {
      if (spectra[c][comp] > best) {
        best = spectra[c][comp];
        peak = c;
      }
    }
    peaks[static_cast<std::size_t>(comp)] = peak;
    // An all-zero column stays zero instead of turning into NaN; its band
    // matrix column is then zero and every block reports the singular system.
    if (best != 1.0 && best != 0.0) {
      for (int c = 0; c < n; ++c) spectra[c][comp] /= best;
    }
  }
  // The channel count sorts last and closes the highest band at the midpoint
  // between the highest peak and the end of the spectrum.
  peaks[static_cast<std::size_t>(k)] = params.inputChannels;
  for (std::size_t i = 1; i <= static_cast<std::size_t>(k); ++i) {
    for (std::size_t j = i; j > 0 && peaks[j] < peaks[j - 1]; --j) std::swap(peaks[j], peaks[j - 1]);
  }

  params.bandBounds[0] = 0;
  for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
    params.bandBounds[j + 1] = (peaks[j] + peaks[j + 1]) / 2;
  }

  PlaneSet bandMatrix = AllocPlaneSet(k, k);
  if (!bandMatrix) return bandMatrix;
  for (int comp = 0; comp < k; ++comp) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
      const int lo = std::max(params.bandBounds[j], 0);
      const int hi = std::min(params.bandBounds[j + 1], n - 1);
      double sum = 0.0;
      for (int c = lo; c < hi; ++c) sum += spectra[c][comp];
      bandMatrix[static_cast<std::int64_t>(j)][comp] = sum;
    }
  }
  return bandMatrix;
}

int UnmixRealTime(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  if (params.blockSize < 1) {
    PrintMessage(kBlockSizeError);
    return -1;
  }
  PlaneSet bandMatrix = BandMatrix(params, spectra);
  if (!bandMatrix) {
    PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }
  const int result = SolveBandBlocks(params, channels, bandMatrix, abundances);
  FreePlaneSet(params.components, bandMatrix);
  return result;
}

namespace {

// bandSum[b] += (sum of the block's values, lines then columns, from 0) /
// area for the count blocks of a line of blocks starting at row; blocks of
// the usual side 2 get a loop of their own, which vectorises.
[[gnu::target_clones("avx2", "default")]] void AddBlockMeans(const double* row, std::int64_t width, int block,
                                                              std::int64_t count, double area, double* bandSum) {
  if (block == 2) {
    const double* next = row + width;
    for (std::int64_t b = 0; b < count; ++b) {
      double sum = 0.0;
      sum += row[2 * b];
      sum += row[2 * b + 1];
      sum += next[2 * b];
      sum += next[2 * b + 1];
      bandSum[b] += sum / area;
    }
    return;
  }
  for (std::int64_t b = 0; b < count; ++b) {
    double sum = 0.0;
    for (int line = 0; line < block; ++line) {
      const double* values = row + line * width + b * block;
      for (int col = 0; col < block; ++col) sum += values[col];
    }
    bandSum[b] += sum / area;
  }
}

}  // namespace

int SolveBandBlocks(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& bandMatrix,
                    PlaneSet& abundances) {
  const int n = params.channels;
  const int k = params.components;
  const int block = params.blockSize;
  if (block < 1) {
    PrintMessage(kBlockSizeError);
    return -1;
  }
  const std::int64_t width = params.width;

  // Strict bounds: a block ending exactly at the last line or column is not
  // visited, so those pixels keep their zero fill.
  const std::int64_t blockLines = params.height > block ? (params.height - block + block - 1) / block : 0;
  const std::int64_t grain =
      std::max<std::int64_t>(1, kPixelGrain / (static_cast<std::int64_t>(block) * std::max<std::int64_t>(width, 1)));
  const auto chunks = static_cast<std::size_t>(platform::ChunkCount(blockLines, grain));

  std::vector<MessageLog> messages(chunks);
  PlaneSet l = AllocPlaneSet(k, k);
  PlaneSet u = AllocPlaneSet(k, k);
  if (!l || !u) {
    PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }

  // One factorisation for the whole image: the band matrix does not depend
  // on the pixels, so a singular one fails again in every block.
  DecomposeLU(k, bandMatrix, l, u);

  std::array<int, kMaxComponents> lo{};
  std::array<int, kMaxComponents> hi{};
  for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
    lo[j] = std::max(params.bandBounds[j], 0);
    hi[j] = std::min(params.bandBounds[j + 1], n - 1);
  }
  const double blockArea = static_cast<double>(block * block);
  const std::int64_t blocksPerLine = width > block ? (width - block + block - 1) / block : 0;

  std::atomic<bool> failed{false};
  platform::ParallelFor(blockLines, grain, [&](std::int64_t firstBlockLine, std::int64_t endBlockLine, int chunk) {
    // Each chunk works on its own copies, obtained on its own thread, so no
    // line of memory written per block is shared with another thread. z is
    // all a block hands to the next (a failed lower solve leaves it be), and
    // with one factor pair for every block it is either rewritten in every
    // block or never: starting each chunk from zero changes nothing.
    PlaneSet cl = AllocPlaneSet(k, k);
    PlaneSet cu = AllocPlaneSet(k, k);
    PlaneSet b = AllocPlaneSet(k, 1);
    PlaneSet z = AllocPlaneSet(k, 1);
    PlaneSet x = AllocPlaneSet(k, 1);
    if (!cl || !cu || !b || !z || !x) {
      failed = true;
      return;
    }
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        cl[i][j] = l[i][j];
        cu[i][j] = u[i][j];
      }
    }
    MessageLog& log = messages[static_cast<std::size_t>(chunk)];
    // The band vectors of a whole line of blocks, summed channel plane by
    // channel plane; each block still adds its channels in ascending order.
    std::vector<double> bands;
    try {
      bands.resize(static_cast<std::size_t>(k * blocksPerLine));
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    }
    for (std::int64_t blockLine = firstBlockLine; blockLine < endBlockLine; ++blockLine) {
      const int by = static_cast<int>(blockLine * block);
      for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
        double* bandSum = bands.data() + j * static_cast<std::size_t>(blocksPerLine);  // none when no block fits
        std::fill_n(bandSum, blocksPerLine, 0.0);
        for (int c = lo[j]; c < hi[j]; ++c)
          AddBlockMeans(channels[c] + by * width, width, block, blocksPerLine, blockArea, bandSum);
      }
      for (int bx = 0; bx < params.width - block; bx += block) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j)
          b[static_cast<std::int64_t>(j)][0] =
              bands[j * static_cast<std::size_t>(blocksPerLine) + static_cast<std::size_t>(bx / block)];

        SolveFactored(k, cl, cu, b, z, x, k, log);

        for (int comp = 0; comp < k; ++comp) {
          double value = x[comp][0];
          if (!(value >= 0.0)) value = 0.0;  // negative or NaN
          double* plane = abundances[comp];
          for (int line = by; line < by + block; ++line) {
            double* row = plane + line * width;
            for (int col = bx; col < bx + block; ++col) row[col] = value;
          }
        }
      }
    }
  });
  if (failed) {
    // Back to the zero fill the planes came with; no message of a block counts.
    for (int comp = 0; comp < k; ++comp) std::fill_n(abundances[comp], width * params.height, 0.0);
    PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }
  for (const MessageLog& log : messages) log.Print();
  return 1;
}

}  // namespace unmix
