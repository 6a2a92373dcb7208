#include "unmix/io/cube_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/parallel_pass.h"
#include "platform/wide_text.h"
#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Values per read block (4 MB of file) and the fewest values a worker takes.
constexpr std::int64_t kBlockValues = std::int64_t{1} << 21;
constexpr std::int64_t kGrainValues = std::int64_t{1} << 16;

template <typename T>
std::unique_ptr<T[]> LineBuffer(std::int64_t count) {
  if (count < 0) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count == 0 ? 1 : count)]);
}

// Finishes a write: success only when every request wrote in full and the
// file could take the target's place.
int FinishOutput(platform::OutputFile& file, bool complete, std::wstring_view name, MessageSink& messages) {
  if (complete && file.Commit()) return 0;
  if (!file.HeldBackForKeptFile()) messages.Print(OutputWriteMessage(name));
  return -1;
}

}  // namespace

std::uint16_t ToOutputValue(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(std::fabs(value) < kLimit)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) & 0xFFFFu);
}

int ReadCube(platform::FileSystem& files, std::wstring_view name, PlaneSet& channels, const UnmixParams& params,
             MessageSink& messages, const CubeLineHook& onLine) {
  std::unique_ptr<platform::InputFile> file = files.OpenRead(name);
  if (!file) {
    messages.Print(InputOpenMessage(name));
    return -1;
  }
  const std::int64_t width = params.width;
  const std::int64_t channelCount = params.channels;
  const std::int64_t valuesPerLine = width * channelCount;
  // Several lines per read, so the conversion (and the first touch of the
  // fresh planes, whose page faults cost as much) can be shared out; the
  // block stays a few megabytes whatever the image.
  const std::int64_t blockLines = std::max<std::int64_t>(
      1, std::min<std::int64_t>(params.height, kBlockValues / std::max<std::int64_t>(valuesPerLine, 1)));
  const LargeArray<unsigned char> block(
      static_cast<std::size_t>(std::max<std::int64_t>(1, valuesPerLine * 2 * blockLines)), std::nothrow);
  if (!block) {
    messages.Print(InputOutOfMemoryMessage(name));
    return -1;
  }
  const auto lineBytes = static_cast<std::size_t>(valuesPerLine * 2);
  std::vector<double*> rows(static_cast<std::size_t>(channelCount));
  for (std::int64_t c = 0; c < channelCount; ++c) rows[static_cast<std::size_t>(c)] = channels[c];
  const std::int64_t grainLines = std::max<std::int64_t>(1, kGrainValues / std::max<std::int64_t>(valuesPerLine, 1));
  for (std::int64_t first = 0; first < params.height; first += blockLines) {
    const std::int64_t wanted = std::min<std::int64_t>(blockLines, params.height - first);
    const std::int64_t got = file->Read(block.data(), lineBytes * static_cast<std::size_t>(wanted));
    // The read goes on until the block is full or the file ends, so a short
    // block means the end: its whole lines are kept, as one line at a time
    // would keep them, and then the file is short.
    const std::int64_t lines =
        lineBytes == 0 ? 0 : std::max<std::int64_t>(got, 0) / static_cast<std::int64_t>(lineBytes);
    const unsigned char* data = block.data();
    // Each value is converted on its own, so any split of the lines gives
    // the same planes; a hook's exception reaches the caller.
    platform::ParallelPieces(lines, grainLines, [&](std::int64_t begin, std::int64_t end, std::int64_t) {
      for (std::int64_t y = begin; y < end; ++y) {
        const unsigned char* line = data + static_cast<std::size_t>(y) * lineBytes;
        const std::int64_t pixel = (first + y) * width;
        // One channel at a time: the planes lie a power of two apart, so
        // writing all of them pixel by pixel would keep evicting each
        // other from the cache.
        for (std::size_t c = 0; c < rows.size(); ++c) {
          const unsigned char* bytes = line + 2 * c;
          double* to = rows[c] + pixel;
          for (std::int64_t x = 0; x < width; ++x, bytes += 2 * rows.size())
            to[x] = static_cast<double>(static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8));
          if (onLine) onLine(first + y, static_cast<int>(c), to);
        }
      }
    });
    if (got < 0) {
      messages.Print(InputReadMessage(name));
      return -1;
    }
    if (got != static_cast<std::int64_t>(lineBytes * static_cast<std::size_t>(wanted))) {
      messages.Print(InputShortMessage(name, params));
      return -1;
    }
  }
  return 0;
}

int WriteAbundances(platform::FileSystem& files, std::wstring_view name, const PlaneSet& abundances,
                    const UnmixParams& params, int componentCount, MessageSink& messages) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    messages.Print(OutputOpenMessage(name));
    return -1;
  }
  return WriteAbundances(*file, name, abundances, params, componentCount, messages);
}

int WriteSpectra(platform::FileSystem& files, std::wstring_view name, const PlaneSet& spectra, int channelCount,
                 int componentCount, MessageSink& messages) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    messages.Print(OutputOpenMessage(name));
    return -1;
  }
  return WriteSpectra(*file, name, spectra, channelCount, componentCount, messages);
}

int WriteAbundances(platform::OutputFile& file, std::wstring_view name, const PlaneSet& abundances,
                    const UnmixParams& params, int componentCount, MessageSink& messages) {
  const std::int64_t width = params.width;
  const std::int64_t perPixel = componentCount;
  auto line = LineBuffer<unsigned char>(width * perPixel * 2);
  if (!line) {
    messages.Print(OutputOutOfMemoryMessage(name));
    return -1;
  }
  const auto lineBytes = static_cast<std::size_t>(width * perPixel * 2);
  std::int64_t pixel = 0;
  bool complete = true;
  for (int y = 0; y < params.height && complete; ++y) {
    for (std::int64_t k = 0; k < perPixel; ++k) {
      const double* from = abundances[k] + pixel;
      unsigned char* bytes = line.get() + 2 * k;
      for (std::int64_t x = 0; x < width; ++x, bytes += 2 * perPixel) {
        const std::uint16_t value = ToOutputValue(from[x]);
        bytes[0] = static_cast<unsigned char>(value & 0xFF);
        bytes[1] = static_cast<unsigned char>(value >> 8);
      }
    }
    pixel += width;
    complete = file.Write(line.get(), lineBytes) == static_cast<std::int64_t>(lineBytes);
  }
  return FinishOutput(file, complete, name, messages);
}

int WriteSpectra(platform::OutputFile& file, std::wstring_view name, const PlaneSet& spectra, int channelCount,
                 int componentCount, MessageSink& messages) {
  const auto rowBytes = static_cast<std::size_t>(componentCount) * 8;
  std::vector<unsigned char> row(rowBytes == 0 ? 1 : rowBytes);
  bool complete = true;
  for (int c = 0; c < channelCount && complete; ++c) {
    for (int k = 0; k < componentCount; ++k) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &spectra[c][k], 8);
      for (int b = 0; b < 8; ++b)
        row[static_cast<std::size_t>(k) * 8 + static_cast<std::size_t>(b)] =
            static_cast<unsigned char>(bits >> (8 * b));
    }
    complete = file.Write(row.data(), rowBytes) == static_cast<std::int64_t>(rowBytes);
  }
  return FinishOutput(file, complete, name, messages);
}

}  // namespace unmix
