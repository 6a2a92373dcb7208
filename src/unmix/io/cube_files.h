#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace platform {
class FileSystem;
class OutputFile;
}  // namespace platform

namespace unmix {

// Reads the raw cube (width x height pixels, `channels` little-endian 16-bit
// values per pixel, line by line) into `channels`, one row per channel.
// Bytes past the cube are ignored. Returns 0, or -1 when the file cannot be
// opened, cannot be read or is short (each with its message; the complete
// lines before the short one are kept).
//
// onLine, when given, sees each channel's part of each image line (line,
// channel, values) once it is in the planes, while it is still in cache: a
// line's channels in order, lines in any order and from several workers.
// An exception from it reaches the caller once the workers have stopped
// (the planes are then partly read).
using CubeLineHook = std::function<void(std::int64_t line, int channel, const double* values)>;
[[nodiscard]] int ReadCube(platform::FileSystem& files, std::wstring_view name, PlaneSet& channels,
                           const UnmixParams& params, MessageSink& messages, const CubeLineHook& onLine = {});

// Writes the abundance file: per pixel of params' image `componentCount`
// 16-bit values. The file appears complete or not at all: an earlier file of
// that name stays intact when writing fails. Returns 0 or -1.
[[nodiscard]] int WriteAbundances(platform::FileSystem& files, std::wstring_view name, const PlaneSet& abundances,
                                  const UnmixParams& params, int componentCount, MessageSink& messages);

// Writes `channelCount` rows of `componentCount` little-endian doubles.
// Same guarantees and results as WriteAbundances.
[[nodiscard]] int WriteSpectra(platform::FileSystem& files, std::wstring_view name, const PlaneSet& spectra,
                               int channelCount, int componentCount, MessageSink& messages);

// The same into an output opened beforehand (`name` is for the messages).
// When the commit held back because the name had come to lead to the file
// the output must keep, nothing is printed: the caller names that file.
[[nodiscard]] int WriteAbundances(platform::OutputFile& file, std::wstring_view name, const PlaneSet& abundances,
                                  const UnmixParams& params, int componentCount, MessageSink& messages);
[[nodiscard]] int WriteSpectra(platform::OutputFile& file, std::wstring_view name, const PlaneSet& spectra,
                               int channelCount, int componentCount, MessageSink& messages);

// An abundance as stored: truncated toward zero, low 16 bits kept; not a
// number or a magnitude of 2^63 or more gives 0.
std::uint16_t ToOutputValue(double value);

}  // namespace unmix
