#include "unmix/filters/spectral_smooth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"

namespace unmix {
namespace {

// Pixels and neighbourhoods whose channel sums are not above this are left dark.
constexpr double kDarkSum = 10.0;

// Output tiles: lines and columns. A tile normalises its (lines + 2h) x
// (columns + 2h) positions once each, against lines x columns x (2h+1)^2
// additions, so the division is a small share even at size 3. Its sums
// (lines x columns x channels) stay near 2 MiB: fewer lines with many
// channels.
constexpr std::int64_t kTileLines = 32;
constexpr std::int64_t kTileColumns = 256;
constexpr std::int64_t kTileSums = std::int64_t{1} << 18;

// acc[x] += row[x + dx] for dx = 0 ... size - 1: each x gets its additions
// in dx order, so lanes side by side change no rounding. A block of x stays
// in registers for the whole window.
UNMIX_TARGET_CLONES("avx2", "default")
void AddRowWindow(double* acc, const double* row, std::int64_t count, std::int64_t size) {
  constexpr std::int64_t kBlock = 16;
  std::int64_t x = 0;
  for (; x + kBlock <= count; x += kBlock) {
    double block[kBlock];
    for (std::int64_t j = 0; j < kBlock; ++j) block[j] = acc[x + j];
    for (std::int64_t dx = 0; dx < size; ++dx) {
      const double* from = row + x + dx;
      for (std::int64_t j = 0; j < kBlock; ++j) block[j] += from[j];
    }
    for (std::int64_t j = 0; j < kBlock; ++j) acc[x + j] = block[j];
  }
  for (; x < count; ++x) {
    double sum = acc[x];
    for (std::int64_t dx = 0; dx < size; ++dx) sum += row[x + dx];
    acc[x] = sum;
  }
}

struct Tile {
  std::int64_t y0, y1, x0, x1;
};

void SmoothTile(const ImageDims& dims, int channels, std::int64_t h, const PlaneSet& src, const Tile& t,
                PlaneSet& dst) {
  const std::int64_t width = dims.width;
  const std::int64_t lines = t.y1 - t.y0;
  const std::int64_t columns = t.x1 - t.x0;
  const std::int64_t span = columns + 2 * h;  // input columns x0 - h ... x1 + h - 1
  const std::int64_t size = 2 * h + 1;
  const auto channelCount = static_cast<std::size_t>(channels);
  std::vector<double> peak(static_cast<std::size_t>(span));
  std::vector<double> normalised(static_cast<std::size_t>(span));
  std::vector<std::int64_t> blackBefore(static_cast<std::size_t>(span) + 1);
  std::vector<double> acc(channelCount * static_cast<std::size_t>(lines * columns), 0.0);
  std::vector<unsigned char> dark(static_cast<std::size_t>(lines * columns), 0);

  // Input lines in ascending order: every output line takes them at
  // ascending dy, so each pixel's sums keep the position order.
  for (std::int64_t r = t.y0 - h; r < t.y1 + h; ++r) {
    const std::int64_t first = r * width + t.x0 - h;
    std::fill(peak.begin(), peak.end(), 0.0);
    for (int c = 0; c < channels; ++c) {
      const double* values = src[c] + first;
      for (std::int64_t i = 0; i < span; ++i)
        if (values[i] > peak[static_cast<std::size_t>(i)]) peak[static_cast<std::size_t>(i)] = values[i];
    }
    for (std::int64_t i = 0; i < span; ++i)
      blackBefore[static_cast<std::size_t>(i) + 1] =
          blackBefore[static_cast<std::size_t>(i)] + (peak[static_cast<std::size_t>(i)] == 0.0 ? 1 : 0);
    // The output lines of the tile whose neighbourhood holds line r.
    const std::int64_t from = std::max(t.y0, r - h);
    const std::int64_t to = std::min(t.y1, r + h + 1);
    for (std::int64_t y = from; y < to; ++y) {
      unsigned char* flags = &dark[static_cast<std::size_t>((y - t.y0) * columns)];
      for (std::int64_t x = 0; x < columns; ++x)
        if (blackBefore[static_cast<std::size_t>(x + size)] != blackBefore[static_cast<std::size_t>(x)]) flags[x] = 1;
    }
    for (int c = 0; c < channels; ++c) {
      const double* values = src[c] + first;
      for (std::int64_t i = 0; i < span; ++i)
        normalised[static_cast<std::size_t>(i)] = values[i] / peak[static_cast<std::size_t>(i)];
      for (std::int64_t y = from; y < to; ++y)
        AddRowWindow(
            &acc[(static_cast<std::size_t>(c) * static_cast<std::size_t>(lines) + static_cast<std::size_t>(y - t.y0)) *
                 static_cast<std::size_t>(columns)],
            normalised.data(), columns, size);
    }
  }

  const double top = static_cast<double>(dims.maxGrey) - 1.0;
  const auto accAt = [&](int c, std::int64_t line, std::int64_t x) {
    return acc[(static_cast<std::size_t>(c) * static_cast<std::size_t>(lines) + static_cast<std::size_t>(line)) *
                   static_cast<std::size_t>(columns) +
               static_cast<std::size_t>(x)];
  };
  for (std::int64_t line = 0; line < lines; ++line) {
    for (std::int64_t x = 0; x < columns; ++x) {
      const std::int64_t pixel = (t.y0 + line) * width + t.x0 + x;
      double s = 0.0;
      for (int c = 0; c < channels; ++c) s += src[c][pixel];
      if (!(s > kDarkSum)) continue;
      double total = 0.0;
      if (dark[static_cast<std::size_t>(line * columns + x)] == 0)
        for (int c = 0; c < channels; ++c) total += accAt(c, line, x);
      if (!(total > kDarkSum)) {
        for (int c = 0; c < channels; ++c) dst[c][pixel] = 0.0;
        continue;
      }
      for (int c = 0; c < channels; ++c) {
        double out = (accAt(c, line, x) / total) * s;
        if (out > top) out = top;
        if (out < 0.0) out = 0.0;
        dst[c][pixel] = out;
      }
    }
  }
}

}  // namespace

int SpectralSmoothImage(const ImageDims& dims, int channels, int filterSize, const PlaneSet& src, PlaneSet& dst) {
  const std::int64_t h = filterSize / 2;
  const std::int64_t lines = dims.height - 2 * h;  // output lines h ... height - h - 1
  const std::int64_t columns = dims.width - 2 * h;
  if (lines <= 0 || columns <= 0 || channels <= 0) return 0;
  const std::int64_t tileLines = std::clamp<std::int64_t>(kTileSums / (kTileColumns * channels), 1, kTileLines);
  const std::int64_t tileRows = (lines + tileLines - 1) / tileLines;
  const std::int64_t tileColumns = (columns + kTileColumns - 1) / kTileColumns;
  try {
    // Tiles write separate pixels, so the order they run in changes nothing.
    platform::ParallelPieces(tileRows * tileColumns, 1, [&](std::int64_t piece, std::int64_t, std::int64_t) {
      const std::int64_t row = piece / tileColumns;
      const std::int64_t column = piece % tileColumns;
      const Tile tile = {h + row * tileLines, h + std::min(lines, (row + 1) * tileLines), h + column * kTileColumns,
                         h + std::min(columns, (column + 1) * kTileColumns)};
      SmoothTile(dims, channels, h, src, tile, dst);
    });
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int SpectralSmoothPixel(const ImageDims& dims, int channels, int filterSize, const PlaneSet& src, int x, int y,
                        PlaneSet& dst) {
  const int h = filterSize / 2;
  if (x < h || x > dims.width - h - 1 || y < h || y > dims.height - h - 1) return -1;
  const std::int64_t width = dims.width;
  const std::int64_t pixel = static_cast<std::int64_t>(y) * width + x;

  double s = 0.0;
  for (int c = 0; c < channels; ++c) s += src[c][pixel];
  if (!(s > kDarkSum)) return 1;

  // One accumulator per channel, whatever the channel count; kept between
  // calls because the driver calls once per pixel.
  thread_local std::vector<double> acc;
  acc.assign(static_cast<std::size_t>(channels), 0.0);

  // Each channel's sum takes the positions in the same order (lines outer,
  // columns inner) as a table of all normalised spectra summed afterwards
  // would, so no such table is needed.
  bool darkPosition = false;
  for (int dy = -h; dy <= h && !darkPosition; ++dy) {
    const std::int64_t line = static_cast<std::int64_t>(y + dy) * width;
    for (int dx = -h; dx <= h; ++dx) {
      const std::int64_t at = line + x + dx;
      double m = 0.0;
      for (int c = 0; c < channels; ++c)
        if (src[c][at] > m) m = src[c][at];
      // All channels at or below 0: the normalised values are undefined
      // and the sum would be NaN, which leaves the pixel dark anyway.
      if (m == 0.0) {
        darkPosition = true;
        break;
      }
      for (int c = 0; c < channels; ++c) acc[static_cast<std::size_t>(c)] += src[c][at] / m;
    }
  }

  double total = 0.0;
  if (!darkPosition)
    for (int c = 0; c < channels; ++c) total += acc[static_cast<std::size_t>(c)];
  // Also catches a NaN total.
  if (!(total > kDarkSum)) {
    for (int c = 0; c < channels; ++c) dst[c][pixel] = 0.0;
    return 1;
  }

  const double top = static_cast<double>(dims.maxGrey) - 1.0;
  for (int c = 0; c < channels; ++c) {
    double out = (acc[static_cast<std::size_t>(c)] / total) * s;
    if (out > top) out = top;
    if (out < 0.0) out = 0.0;
    dst[c][pixel] = out;
  }
  return 1;
}

}  // namespace unmix
