#pragma once

// Reference for the cube reader and the abundance writer, pixel by pixel across the planes.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix::reference {

// An abundance as stored: the whole part, modulo 2^16 as two's complement
// keeps it; 0 for not a number and for magnitudes from 2^63 on.
inline std::uint16_t OutputValue(double value) {
  if (std::isnan(value) || std::fabs(value) >= 9223372036854775808.0) return 0;
  double low = std::fmod(std::trunc(value), 65536.0);
  // fmod keeps the sign of its dividend, so negatives are shifted into range: -1.5 truncates to -1
  // and becomes 65535, while 70000.9 becomes 4464.
  if (low < 0.0) low += 65536.0;
  return static_cast<std::uint16_t>(low);
}

inline int ReadCube(platform::FileSystem& files, std::wstring_view name, PlaneSet& channels, const UnmixParams& params,
                    MessageSink& messages) {
  std::unique_ptr<platform::InputFile> file = files.OpenRead(name);
  if (!file) {
    messages.Print(InputOpenMessage(name));
    return -1;
  }
  const std::size_t lineBytes = static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.channels) * 2;
  std::vector<unsigned char> line(lineBytes);
  std::int64_t pixel = 0;
  for (int y = 0; y < params.height; ++y) {
    if (file->Read(line.data(), lineBytes) != static_cast<std::int64_t>(lineBytes)) {
      messages.Print(InputShortMessage(name, params));
      return -1;
    }
    const unsigned char* bytes = line.data();
    for (int x = 0; x < params.width; ++x, ++pixel) {
      for (int c = 0; c < params.channels; ++c, bytes += 2) channels[c][pixel] = bytes[0] + 256.0 * bytes[1];
    }
  }
  return 0;
}

inline int WriteAbundances(platform::FileSystem& files, std::wstring_view name, const PlaneSet& abundances,
                           const UnmixParams& params, MessageSink& messages) {
  std::unique_ptr<platform::OutputFile> file = files.OpenWrite(name);
  if (!file) {
    messages.Print(OutputOpenMessage(name));
    return -1;
  }
  const std::size_t lineBytes = static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.channels) * 2;
  std::vector<unsigned char> line(lineBytes);
  std::int64_t pixel = 0;
  bool complete = true;
  for (int y = 0; y < params.height && complete; ++y) {
    unsigned char* bytes = line.data();
    for (int x = 0; x < params.width; ++x, ++pixel) {
      for (int k = 0; k < params.channels; ++k, bytes += 2) {
        const std::uint16_t value = OutputValue(abundances[k][pixel]);
        bytes[0] = static_cast<unsigned char>(value & 0xFF);
        bytes[1] = static_cast<unsigned char>(value >> 8);
      }
    }
    complete = file->Write(line.data(), lineBytes) == static_cast<std::int64_t>(lineBytes);
  }
  const bool committed = complete && file->Commit();
  file.reset();
  if (committed) return 0;
  messages.Print(OutputWriteMessage(name));
  return -1;
}

}  // namespace unmix::reference
