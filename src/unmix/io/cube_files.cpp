#include "unmix/io/cube_files.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "unmix/driver/messages.h"

namespace unmix {
namespace {

std::string WithName(const char* before, std::wstring_view name, const char* after) {
  return std::string(before) + platform::NarrowToUtf8(name) + after;
}

template <typename T>
std::unique_ptr<T[]> LineBuffer(std::int64_t count) {
  if (count < 0) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count == 0 ? 1 : count)]);
}

// Finishes a write: success only when every request wrote in full and the
// file could take the target's place.
int FinishOutput(std::unique_ptr<platform::OutputFile> file, bool complete, std::wstring_view name) {
  const bool committed = complete && file->Commit();
  file.reset();
  if (committed) return 0;
  PrintMessage(OutputWriteMessage(name));
  return -1;
}

}  // namespace

std::string InputOpenMessage(std::wstring_view name) { return WithName("input file ", name, " could not be opened\n"); }
std::string InputShortMessage(std::wstring_view name, const UnmixParams& params) {
  return WithName("input file ", name, "") + " is shorter than " + std::to_string(params.width) + " x " +
         std::to_string(params.height) + " pixels of " + std::to_string(params.channels) + " channels\n";
}
std::string OutputOpenMessage(std::wstring_view name) { return WithName("output file ", name, " could not be opened\n"); }
std::string OutputWriteMessage(std::wstring_view name) {
  return WithName("output file ", name, " could not be written completely; any earlier file of that name is unchanged\n");
}

std::uint16_t ToOutputValue(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(std::fabs(value) < kLimit)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) & 0xFFFFu);
}

int ReadCube(platform::FileSystem& files, std::wstring_view name, PlaneSet& channels, const UnmixParams& params) {
  std::unique_ptr<platform::InputFile> file = files.OpenRead(name);
  if (!file) {
    PrintMessage(InputOpenMessage(name));
    return -1;
  }
  const std::int64_t width = params.width;
  const std::int64_t channelCount = params.channels;
  const std::int64_t valuesPerLine = width * channelCount;
  auto line = LineBuffer<unsigned char>(valuesPerLine * 2);
  if (!line) {
    PrintMessage("not enough memory to read input file " + platform::NarrowToUtf8(name) + "\n");
    return -1;
  }
  const auto lineBytes = static_cast<std::size_t>(valuesPerLine * 2);
  std::vector<double*> rows(static_cast<std::size_t>(channelCount));
  for (std::int64_t c = 0; c < channelCount; ++c) rows[static_cast<std::size_t>(c)] = channels[c];
  std::int64_t pixel = 0;
  for (int y = 0; y < params.height; ++y) {
    if (file->Read(line.get(), lineBytes) != static_cast<std::int64_t>(lineBytes)) {
      PrintMessage(InputShortMessage(name, params));
      return -1;
    }
    // One channel at a time: the planes lie a power of two apart, so writing
    // all of them pixel by pixel would keep evicting each other from the cache.
    for (std::size_t c = 0; c < rows.size(); ++c) {
      const unsigned char* bytes = line.get() + 2 * c;
      double* to = rows[c] + pixel;
      for (std::int64_t x = 0; x < width; ++x, bytes += 2 * rows.size())
        to[x] = static_cast<double>(static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8));
    }
    pixel += width;
  }
  return 0;
}

int WriteAbundances(platform::FileSystem& files, std::wstring_view name, const PlaneSet& abundances,
                    const UnmixParams& params) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    PrintMessage(OutputOpenMessage(name));
    return -1;
  }
  const std::int64_t width = params.width;
  const std::int64_t perPixel = params.channels;
  auto line = LineBuffer<unsigned char>(width * perPixel * 2);
  if (!line) {
    PrintMessage("not enough memory to write output file " + platform::NarrowToUtf8(name) + "\n");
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
    complete = file->Write(line.get(), lineBytes) == static_cast<std::int64_t>(lineBytes);
  }
  return FinishOutput(std::move(file), complete, name);
}

int WriteSpectra(platform::FileSystem& files, std::wstring_view name, const PlaneSet& spectra, int channelCount,
                 int componentCount) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    PrintMessage(OutputOpenMessage(name));
    return -1;
  }
  const auto rowBytes = static_cast<std::size_t>(componentCount) * 8;
  std::vector<unsigned char> row(rowBytes == 0 ? 1 : rowBytes);
  bool complete = true;
  for (int c = 0; c < channelCount && complete; ++c) {
    for (int k = 0; k < componentCount; ++k) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &spectra[c][k], 8);
      for (int b = 0; b < 8; ++b) row[static_cast<std::size_t>(k) * 8 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    complete = file->Write(row.data(), rowBytes) == static_cast<std::int64_t>(rowBytes);
  }
  return FinishOutput(std::move(file), complete, name);
}

}  // namespace unmix
