/*
 * Decodes and encodes 16-bit little-endian samples through a buffer of one line. The file keeps
 * all channels of a pixel together while each plane holds one channel, and a pixel index that runs
 * on across lines connects the two. Both functions return 0 on success, and print one message and
 * return -1 on failure. The writer converts values with the shared ToOutputValue, so comparing
 * outputs tests layout and error handling rather than that conversion.
 */
#pragma once

// The cube reader and abundance writer as they stood before the fast paths:
// pixel by pixel across all planes. The product must match them byte for
// byte, messages included.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/io/cube_files.h"

namespace unmix::oracle {

// Null means a negative count or a failed allocation. A count of zero still gets one element, so
// an empty line is not mistaken for lack of memory. The contents are uninitialized.
template <typename T>
inline std::unique_ptr<T[]> LineBuffer(std::int64_t count) {
  if (count < 0) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count == 0 ? 1 : count)]);
}

// Takes over the file and commits it only if every line was written. The file is closed before the
// message is printed, and an incomplete one is destroyed without a commit.
inline int FinishOutput(std::unique_ptr<platform::OutputFile> file, bool complete, std::wstring_view name) {
  const bool committed = complete && file->Commit();
  file.reset();
  if (committed) return 0;
  PrintMessage(OutputWriteMessage(name));
  return -1;
}

inline int ReadCube(platform::FileSystem& files, std::wstring_view name, PlaneSet& channels, const UnmixParams& params) {
  std::unique_ptr<platform::InputFile> file = files.OpenRead(name);
  if (!file) {
    PrintMessage(InputOpenMessage(name));
    return -1;
  }
  // Widened to 64 bits before multiplying, so that the bytes of a line cannot overflow an int.
  const std::int64_t width = params.width;
  const std::int64_t channelCount = params.channels;
  const std::int64_t valuesPerLine = width * channelCount;
  auto line = oracle::LineBuffer<unsigned char>(valuesPerLine * 2);
  if (!line) {
    PrintMessage("not enough memory to read input file " + platform::NarrowToUtf8(name) + "\n");
    return -1;
  }
  const auto lineBytes = static_cast<std::size_t>(valuesPerLine * 2);
  std::vector<double*> rows(static_cast<std::size_t>(channelCount));
  for (std::int64_t c = 0; c < channelCount; ++c) rows[static_cast<std::size_t>(c)] = channels[c];
  std::int64_t pixel = 0;
  for (int y = 0; y < params.height; ++y) {
    // Anything but a full line counts as a short file. The partial line is not decoded, while the
    // lines before it stay in the planes.
    if (file->Read(line.get(), lineBytes) != static_cast<std::int64_t>(lineBytes)) {
      PrintMessage(InputShortMessage(name, params));
      return -1;
    }
    const unsigned char* bytes = line.get();
    for (std::int64_t x = 0; x < width; ++x, ++pixel) {
      for (std::size_t c = 0; c < rows.size(); ++c, bytes += 2)
        rows[c][pixel] = static_cast<double>(static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8));
    }
  }
  return 0;
}

inline int WriteAbundances(platform::FileSystem& files, std::wstring_view name, const PlaneSet& abundances,
                    const UnmixParams& params) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    PrintMessage(OutputOpenMessage(name));
    return -1;
  }
  const std::int64_t width = params.width;
  const std::int64_t perPixel = params.channels;
  auto line = oracle::LineBuffer<unsigned char>(width * perPixel * 2);
  // Returning here destroys the file without a commit, the same end as after a failed write.
  if (!line) {
    PrintMessage("not enough memory to write output file " + platform::NarrowToUtf8(name) + "\n");
    return -1;
  }
  const auto lineBytes = static_cast<std::size_t>(width * perPixel * 2);
  std::int64_t pixel = 0;
  bool complete = true;
  // The first failed write ends the loop, and FinishOutput then reports it.
  for (int y = 0; y < params.height && complete; ++y) {
    unsigned char* bytes = line.get();
    for (std::int64_t x = 0; x < width; ++x, ++pixel) {
      for (std::int64_t k = 0; k < perPixel; ++k, bytes += 2) {
        const std::uint16_t value = ToOutputValue(abundances[k][pixel]);
        bytes[0] = static_cast<unsigned char>(value & 0xFF);
        bytes[1] = static_cast<unsigned char>(value >> 8);
      }
    }
    complete = file->Write(line.get(), lineBytes) == static_cast<std::int64_t>(lineBytes);
  }
  return oracle::FinishOutput(std::move(file), complete, name);
}

}  // namespace unmix::oracle
