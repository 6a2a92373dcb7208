#include "unmix/solvers/real_time.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/linear_algebra.h"

namespace unmix {

PlaneSet BandMatrix(const UnmixParams& params, PlaneSet& spectra, BandBounds& bounds) {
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

  bounds = BandBounds{};
  for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
    bounds[j + 1] = (peaks[j] + peaks[j + 1]) / 2;
  }

  PlaneSet bandMatrix = AllocPlaneSet(k, k);
  if (!bandMatrix) return bandMatrix;
  for (int comp = 0; comp < k; ++comp) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
      const int lo = std::max(bounds[j], 0);
      const int hi = std::min(bounds[j + 1], n - 1);
      double sum = 0.0;
      for (int c = lo; c < hi; ++c) sum += spectra[c][comp];
      bandMatrix[static_cast<std::int64_t>(j)][comp] = sum;
    }
  }
  return bandMatrix;
}

int UnmixRealTime(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                  MessageSink& messages) {
  if (params.blockSize < 1) {
    messages.Print(kBlockSizeError);
    return -1;
  }
  BandBounds bounds{};
  PlaneSet bandMatrix = BandMatrix(params, spectra, bounds);
  if (!bandMatrix) {
    messages.PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }
  const int result = SolveBandBlocks(params, channels, bandMatrix, bounds, abundances, messages);
  FreePlaneSet(params.components, bandMatrix);
  return result;
}

namespace {

// bandSum[b] += (sum of the block's values, lines then columns, from 0) /
// area for the count blocks of a line of blocks starting at row; blocks of
// the usual side 2 get a loop of their own, which vectorises.
UNMIX_TARGET_CLONES("avx2", "default")
void AddBlockMeans(const double* row, std::int64_t width, int block, std::int64_t count, double area, double* bandSum) {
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

namespace {

// What every block of the image shares. One factorisation serves them all:
// the band matrix does not depend on the pixels, so a singular one fails
// again in every block.
struct BlockBands {
  int k = 0;
  int block = 0;
  std::int64_t width = 0;
  std::int64_t blocksPerLine = 0;
  double blockArea = 0.0;
  std::array<int, kMaxComponents> lo{};  // band j sums channels lo[j] ... hi[j]-1
  std::array<int, kMaxComponents> hi{};
  PlaneSet l;
  PlaneSet u;
};

// False when the factors cannot be had.
bool FactorBands(const UnmixParams& params, const PlaneSet& bandMatrix, const BandBounds& bounds, BlockBands& bands) {
  const int k = params.components;
  bands.k = k;
  bands.block = params.blockSize;
  bands.width = params.width;
  bands.blocksPerLine = bands.width > bands.block ? (bands.width - bands.block + bands.block - 1) / bands.block : 0;
  bands.blockArea = static_cast<double>(bands.block * bands.block);
  for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
    bands.lo[j] = std::max(bounds[j], 0);
    bands.hi[j] = std::min(bounds[j + 1], params.channels - 1);
  }
  bands.l = AllocPlaneSet(k, k);
  bands.u = AllocPlaneSet(k, k);
  if (!bands.l || !bands.u) return false;
  DecomposeLU(k, bandMatrix, bands.l, bands.u);
  return true;
}

// The blocks of one chunk of block lines. Each chunk works on its own copies,
// obtained on its own thread, so no line of memory written per block is
// shared with another thread. z is all a block hands to the next (a failed
// lower solve leaves it be), and with one factor pair for every block it is
// either rewritten in every block or never: starting each chunk from zero
// changes nothing.
class BlockLineSolver {
 public:
  // Throws std::bad_alloc when its tables cannot be had.
  BlockLineSolver(const BlockBands& bands, MessageLog& log);

  // Every block of block line `blockLine`, left to right.
  void SolveLine(const PlaneSet& channels, std::int64_t blockLine, PlaneSet& abundances);

 private:
  // The band vectors of the whole line of blocks from image line `top`,
  // summed channel plane by channel plane; each block still adds its
  // channels in ascending order.
  void SumBands(const PlaneSet& channels, int top);
  // Writes the solution to every pixel of the block, negative and NaN
  // values as 0.
  void FillBlock(int top, int left, PlaneSet& abundances) const;

  const BlockBands& bands_;
  MessageLog& log_;
  PlaneSet l_, u_, b_, z_, x_;
  std::vector<double> sums_;  // band j of block i at j * blocksPerLine + i
};

BlockLineSolver::BlockLineSolver(const BlockBands& bands, MessageLog& log)
    : bands_(bands),
      log_(log),
      l_(AllocPlaneSet(bands.k, bands.k)),
      u_(AllocPlaneSet(bands.k, bands.k)),
      b_(AllocPlaneSet(bands.k, 1)),
      z_(AllocPlaneSet(bands.k, 1)),
      x_(AllocPlaneSet(bands.k, 1)) {
  if (!l_ || !u_ || !b_ || !z_ || !x_) throw std::bad_alloc();
  for (int i = 0; i < bands.k; ++i) {
    for (int j = 0; j < bands.k; ++j) {
      l_[i][j] = bands.l[i][j];
      u_[i][j] = bands.u[i][j];
    }
  }
  sums_.resize(static_cast<std::size_t>(bands.k * bands.blocksPerLine));
}

void BlockLineSolver::SumBands(const PlaneSet& channels, int top) {
  const std::int64_t count = bands_.blocksPerLine;
  for (std::size_t j = 0; j < static_cast<std::size_t>(bands_.k); ++j) {
    double* bandSum = sums_.data() + j * static_cast<std::size_t>(count);  // none when no block fits
    std::fill_n(bandSum, count, 0.0);
    for (int c = bands_.lo[j]; c < bands_.hi[j]; ++c)
      AddBlockMeans(channels[c] + top * bands_.width, bands_.width, bands_.block, count, bands_.blockArea, bandSum);
  }
}

void BlockLineSolver::FillBlock(int top, int left, PlaneSet& abundances) const {
  const int block = bands_.block;
  for (int comp = 0; comp < bands_.k; ++comp) {
    double value = x_[comp][0];
    if (!(value >= 0.0)) value = 0.0;  // negative or NaN
    double* plane = abundances[comp];
    for (int line = top; line < top + block; ++line) {
      double* row = plane + line * bands_.width;
      for (int col = left; col < left + block; ++col) row[col] = value;
    }
  }
}

void BlockLineSolver::SolveLine(const PlaneSet& channels, std::int64_t blockLine, PlaneSet& abundances) {
  const int k = bands_.k;
  const int top = static_cast<int>(blockLine * bands_.block);
  SumBands(channels, top);
  for (std::int64_t index = 0; index < bands_.blocksPerLine; ++index) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j)
      b_[static_cast<std::int64_t>(j)][0] =
          sums_[j * static_cast<std::size_t>(bands_.blocksPerLine) + static_cast<std::size_t>(index)];
    SolveFactored(k, l_, u_, b_, z_, x_, k, log_);
    FillBlock(top, static_cast<int>(index * bands_.block), abundances);
  }
}

}  // namespace

int SolveBandBlocks(const UnmixParams& params, const PlaneSet& channels, const PlaneSet& bandMatrix,
                    const BandBounds& bounds, PlaneSet& abundances, MessageSink& messages) {
  const int block = params.blockSize;
  if (block < 1) {
    messages.Print(kBlockSizeError);
    return -1;
  }
  const std::int64_t width = params.width;
  // Strict bounds: a block ending exactly at the last line or column is not
  // visited, so those pixels keep their zero fill.
  const std::int64_t blockLines = params.height > block ? (params.height - block + block - 1) / block : 0;
  const std::int64_t grain =
      std::max<std::int64_t>(1, kPixelGrain / (static_cast<std::int64_t>(block) * std::max<std::int64_t>(width, 1)));

  std::vector<MessageLog> logs(static_cast<std::size_t>(platform::ChunkCount(blockLines, grain)));
  BlockBands bands;
  if (!FactorBands(params, bandMatrix, bounds, bands)) {
    messages.PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }
  try {
    platform::ParallelPass(blockLines, grain, [&](std::int64_t firstBlockLine, std::int64_t endBlockLine, int chunk) {
      BlockLineSolver solver(bands, logs[static_cast<std::size_t>(chunk)]);
      for (std::int64_t blockLine = firstBlockLine; blockLine < endBlockLine; ++blockLine)
        solver.SolveLine(channels, blockLine, abundances);
    });
  } catch (const std::bad_alloc&) {
    // Back to the zero fill the planes came with; no message of a block counts.
    for (int comp = 0; comp < params.components; ++comp) std::fill_n(abundances[comp], width * params.height, 0.0);
    messages.PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }
  for (const MessageLog& log : logs) log.Print(messages);
  return 1;
}

}  // namespace unmix
