#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view/raw_files.h"

namespace view {

// Tags that carry ImageJ's slice labels (its own private TIFF tags).
constexpr std::uint32_t kImageJMetadataByteCounts = 50838;
constexpr std::uint32_t kImageJMetadata = 50839;

enum class TiffSamples { kUnsigned16, kFloat32 };

// A classic TIFF addresses its bytes with 32 bits.
constexpr std::uint64_t kLargestTiffBytes = 0xFFFFFFFFu;

// An upper bound of the bytes of a stack of `planes` pages of width x
// height samples: the pixels, each page's directory and label, the header.
std::uint64_t TiffStackBytes(int width, int height, int planes, TiffSamples samples);

// A stack holds every plane of `image` as one page: width x height, one sample per
// pixel, uncompressed, named by PageName (`names`, one per plane). Values are
// the raw ones, as 16-bit integers or converted exactly to 32-bit floats.
// Fiji opens the file as a hyperstack of image.planes channels: the first
// page's ImageDescription is ImageJ's ("ImageJ=1.11a\nimages=N\nchannels=N
// ..."), its ImageJ metadata tags hold the names as channel labels, and the
// pages' pixel data follow each other without a gap, as ImageJ reads them.
// Encodes it into `bytes` (reserved at TiffStackBytes, so a stack that fits
// in memory once is made without a second copy). Returns 0, or -1 with a
// one-line `error` naming `path`.
[[nodiscard]] int EncodeTiffStack(const std::string& path, const RawImage& image, const std::vector<std::string>& names,
                                  TiffSamples samples, std::vector<std::uint8_t>& bytes, std::string& error);

// Encodes it and puts it in place of `path` only when complete (see
// platform::OutputFile). Returns 0, or -1 with a one-line `error`.
[[nodiscard]] int WriteTiffStack(const std::string& path, const RawImage& image, const std::vector<std::string>& names,
                                 TiffSamples samples, std::string& error);

// ImageJ's description of an N-channel stack with the given display range.
std::string ImageJDescription(int planes, double displayMin, double displayMax);

// The bytes of ImageJ's metadata tag holding `labels`, and the byte counts
// that go with them (header first), in the file's byte order.
void ImageJLabels(const std::vector<std::string>& labels, bool bigEndian, std::vector<std::uint8_t>& bytes,
                  std::vector<std::uint32_t>& counts);

}  // namespace view
