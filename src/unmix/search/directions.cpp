#include "unmix/search/directions.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/core/large_array.h"
#include "unmix/search/grid_rows.h"

namespace unmix {
namespace {

// Grid lines a worker takes at a time.
constexpr std::int64_t kGrainLines = 16;

// The direction samples of grid lines begin ... end-1 into `out`, k + 2
// values each (the unit band-mean vector, column, line), in scan order;
// returns their count. The band sums and the saturation flags of a grid
// line's pixels run side by side, channel plane by channel plane (each pixel
// still adds its channels in order from 0).
std::int64_t DirectionsOfLines(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               std::int64_t begin, std::int64_t end, double* out) {
  const int k = params.components;
  const double saturation = params.saturationFraction * params.maxGrey;
  const int step = params.sampleStep;
  const double maxGrey = params.maxGrey;  // the same double the int converts to on each use
  const std::int64_t perLine = (params.searchWidth + step - 1) / step;
  const auto size = static_cast<std::size_t>(perLine);
  std::vector<double> means(static_cast<std::size_t>(k) * size);
  std::vector<unsigned char> saturated(size);
  double* mine = out;
  for (std::int64_t g = begin; g < end; ++g) {
    const std::int64_t line = g * step;
    const std::int64_t lineStart = line * params.width;
    for (int band = 0; band < k; ++band) {
      double* sum = &means[static_cast<std::size_t>(band) * size];
      for (std::int64_t i = 0; i < perLine; ++i) sum[i] = 0.0;
      for (int ch = partition.bounds[band]; ch < partition.bounds[band + 1]; ++ch) {
        AddScaledGridRow(channels[ch] + lineStart, perLine, step, maxGrey, sum);
      }
      const double width = partition.bounds[band + 1] - partition.bounds[band];
      for (std::int64_t i = 0; i < perLine; ++i) sum[i] = sum[i] / width;
    }
    for (std::size_t i = 0; i < size; ++i) saturated[i] = 0;
    for (int ch = 0; ch < params.channels; ++ch)
      MarkGridRowAbove(channels[ch] + lineStart, perLine, step, saturation, saturated.data());
    for (std::int64_t i = 0; i < perLine; ++i) {
      double squares = 0.0;
      for (int band = 0; band < k; ++band) {
        const double m = means[static_cast<std::size_t>(band) * size + static_cast<std::size_t>(i)];
        squares += m * m;
      }
      const double length = std::sqrt(squares);
      if (!(length > params.ignoreThreshold) || saturated[static_cast<std::size_t>(i)] != 0) continue;
      for (int band = 0; band < k; ++band)
        *mine++ = means[static_cast<std::size_t>(band) * size + static_cast<std::size_t>(i)] / length;
      *mine++ = static_cast<double>(i * step);
      *mine++ = static_cast<double>(line);
    }
  }
  return static_cast<std::int64_t>(mine - out) / (k + 2);
}

// Each piece's samples (counts[piece] of them, `stride` values each, at
// found + piece * room) into the rows of `directions`, at offsets summed in
// piece order, which leaves them in scan order; returns their number.
std::int64_t GatherPieces(const LargeArray<double>& found, std::size_t room, std::size_t stride,
                          const std::vector<std::int64_t>& counts, PlaneSet& directions) {
  const auto pieces = static_cast<std::int64_t>(counts.size());
  std::vector<std::int64_t> offset(static_cast<std::size_t>(pieces) + 1, 0);
  for (std::int64_t piece = 0; piece < pieces; ++piece)
    offset[static_cast<std::size_t>(piece) + 1] =
        offset[static_cast<std::size_t>(piece)] + counts[static_cast<std::size_t>(piece)];
  platform::ParallelPieces(pieces, 1, [&](std::int64_t piece, std::int64_t, std::int64_t) {
    const double* mine = found.data() + static_cast<std::size_t>(piece) * room;
    const std::int64_t at = offset[static_cast<std::size_t>(piece)];
    const std::int64_t count = counts[static_cast<std::size_t>(piece)];
    for (std::int64_t j = 0; j < count; ++j)
      for (std::size_t row = 0; row < stride; ++row)
        directions[static_cast<std::int64_t>(row)][at + j] = mine[static_cast<std::size_t>(j) * stride + row];
  });
  return offset.back();
}

}  // namespace

// Workers take pieces of contiguous grid lines and keep each piece's samples
// apart, in a table with room for every grid pixel of the piece (only the
// pages written are ever touched); the running mean then adds them in scan
// order. Only the first N entries of the rows are touched.
std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               PlaneSet& directions, double* meanDirection) {
  const int k = params.components;
  const int step = params.sampleStep;
  if (step <= 0 || params.searchWidth <= 0 || params.searchHeight <= 0) return 0;  // no grid pixel
  const std::int64_t perLine = (params.searchWidth + step - 1) / step;
  const std::int64_t gridLines = (params.searchHeight + step - 1) / step;
  const std::int64_t pieces = platform::PieceCount(gridLines, kGrainLines);
  const auto stride = static_cast<std::size_t>(k + 2);  // values kept per sample
  const std::size_t room = static_cast<std::size_t>(kGrainLines) * static_cast<std::size_t>(perLine) * stride;
  const LargeArray<double> found(static_cast<std::size_t>(pieces) * room);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(pieces));
  platform::ParallelPieces(gridLines, kGrainLines, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    double* const out = found.data() + static_cast<std::size_t>(piece) * room;
    counts[static_cast<std::size_t>(piece)] = DirectionsOfLines(params, channels, partition, begin, end, out);
  });
  const std::int64_t n = GatherPieces(found, room, stride, counts, directions);
  for (int band = 0; band < k; ++band) {
    const double* row = directions[band];
    for (std::int64_t i = 0; i < n; ++i) meanDirection[band] += row[i];
  }
  // With no sample the mean stays zero rather than 0 / 0.
  if (n > 0)
    for (int band = 0; band < k; ++band) meanDirection[band] /= static_cast<double>(n);
  return n;
}

}  // namespace unmix
