#include "unmix/search/bright_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/core/messages.h"
#include "unmix/search/grid_rows.h"

namespace unmix {
namespace {

// Grid lines a worker takes at a time.
constexpr std::int64_t kGrainLines = 16;
// Samples a worker takes at a time when filling the matrix.
constexpr std::int64_t kGrainSamples = 4096;

// The grid of the bright-sample test for these parameters.
GridBrightness GridOf(const UnmixParams& params) {
  GridBrightness grid;
  grid.step = params.sampleStep;
  grid.width = params.width;
  grid.maxGrey = params.maxGrey;  // the same double the int converts to on each use
  grid.channels = params.channels;
  if (grid.step > 0 && params.searchWidth > 0 && params.searchHeight > 0) {
    grid.perLine = (params.searchWidth + grid.step - 1) / grid.step;
    grid.lines = (params.searchHeight + grid.step - 1) / grid.step;
  }
  return grid;
}

// The bright grid pixels in scan order.
struct PixelList {
  LargeArray<std::int64_t> at;  // the first `count` entries
  std::int64_t count = 0;
};

// Each pixel's sum divides every value before adding it, channel by channel
// from 0, so it rounds the same way wherever it is taken; the sums of one
// grid line run side by side so each channel's plane is read in order.
// Workers take pieces of contiguous grid lines and list a piece's pixels
// where its grid lines start in the table; the lists are then moved down
// in piece order, which is scan order.
PixelList BrightPixels(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* read) {
  PixelList pixels;
  const GridBrightness grid = GridOf(params);
  if (grid.lines == 0) return pixels;  // no grid pixel
  const int step = grid.step;
  const std::int64_t perLine = grid.perLine;
  // Sums taken while these planes were read, when they are for this grid.
  const bool ready = read != nullptr && read->step == grid.step && read->width == grid.width &&
                     read->perLine == perLine && read->lines == grid.lines && read->maxGrey == grid.maxGrey &&
                     read->channels == grid.channels;
  const std::int64_t pieces = platform::PieceCount(grid.lines, kGrainLines);
  pixels.at = LargeArray<std::int64_t>(static_cast<std::size_t>(grid.lines * perLine));
  std::vector<std::int64_t> found(static_cast<std::size_t>(pieces));
  platform::ParallelPieces(grid.lines, kGrainLines, [&](std::int64_t begin, std::int64_t end, std::int64_t piece) {
    std::int64_t* const first = pixels.at.data() + begin * perLine;
    std::int64_t* mine = first;
    std::vector<double> own(ready ? 0 : static_cast<std::size_t>(perLine));
    for (std::int64_t g = begin; g < end; ++g) {
      const std::int64_t lineStart = g * step * params.width;
      const double* sums = nullptr;
      if (ready) {
        sums = &read->sums[static_cast<std::size_t>(g * perLine)];
      } else {
        own.assign(own.size(), 0.0);
        for (int ch = 0; ch < params.channels; ++ch)
          AddScaledGridRow(channels[ch] + lineStart, perLine, step, grid.maxGrey, own.data());
        sums = own.data();
      }
      for (std::int64_t i = 0; i < perLine; ++i)
        if (sums[i] > params.brightnessThreshold) *mine++ = lineStart + i * step;
    }
    found[static_cast<std::size_t>(piece)] = mine - first;
  });
  for (std::int64_t piece = 0; piece < pieces; ++piece) {
    const std::int64_t* from = pixels.at.data() + piece * kGrainLines * perLine;
    const std::int64_t count = found[static_cast<std::size_t>(piece)];
    // Never forward of where it is: earlier pieces hold no more than their room.
    std::copy(from, from + count, pixels.at.data() + pixels.count);
    pixels.count += count;
  }
  return pixels;
}

// row(ch)[j] = sqrt(value) / maxGrey of the bright pixel j * step, for the
// count samples kept. Every entry on its own; workers take runs of samples
// across all channels.
template <typename Row>
void GatherRootScaled(const UnmixParams& params, const PlaneSet& channels, const PixelList& pixels, int step,
                      std::int64_t count, const Row& row) {
  const double maxGrey = params.maxGrey;
  platform::ParallelPieces(count, kGrainSamples, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
    for (int ch = 0; ch < params.channels; ++ch) {
      const double* plane = channels[ch];
      double* out = row(ch);
      for (std::int64_t j = begin; j < end; ++j)
        out[j] = std::sqrt(plane[pixels.at[static_cast<std::size_t>(j * step)]]) / maxGrey;
    }
  });
}

}  // namespace

GridBrightnessBuilder::GridBrightnessBuilder(const UnmixParams& params)
    : sums_(std::make_unique<GridBrightness>(GridOf(params))) {
  sums_->sums = LargeArray<double>(static_cast<std::size_t>(sums_->perLine * sums_->lines));
}

void GridBrightnessBuilder::AddLine(std::int64_t line, int channel, const double* values) {
  GridBrightness& grid = *sums_;
  if (grid.lines == 0 || line % grid.step != 0 || line / grid.step >= grid.lines || channel >= grid.channels) return;
  AddScaledGridRow(values, grid.perLine, grid.step, grid.maxGrey,
                   &grid.sums[static_cast<std::size_t>(line / grid.step * grid.perLine)]);
}

std::unique_ptr<const GridBrightness> GridBrightnessBuilder::Finish() {
  if (sums_->lines == 0) return nullptr;
  return std::move(sums_);
}

int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out, MessageSink& messages,
                         const GridBrightness* readSums) {
  PixelList pixels;
  try {
    pixels = BrightPixels(params, channels, readSums);
  } catch (const std::bad_alloc&) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  const std::int64_t count = pixels.count;
  PlaneSet matrix = AllocPlaneSet(params.channels, count);
  if (!matrix) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  GatherRootScaled(params, channels, pixels, 1, count, [&](int ch) { return matrix[ch]; });
  out.matrix = std::move(matrix);
  out.count = count;
  return 0;
}

int CollectEveryStepthBrightSample(const UnmixParams& params, const PlaneSet& channels, int step,
                                   LargeArray<double>& values, std::int64_t& bright, std::int64_t& kept,
                                   MessageSink& messages, const GridBrightness* readSums) {
  PixelList pixels;
  try {
    pixels = BrightPixels(params, channels, readSums);
    bright = pixels.count;
    kept = (bright + step - 1) / step;
    values = LargeArray<double>(static_cast<std::size_t>(params.channels) * static_cast<std::size_t>(kept));
  } catch (const std::bad_alloc&) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  const auto rowLength = static_cast<std::size_t>(kept);
  GatherRootScaled(params, channels, pixels, step, kept,
                   [&](int ch) { return values.data() + static_cast<std::size_t>(ch) * rowLength; });
  return 0;
}

}  // namespace unmix
