#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace view {

// A headerless 16-bit file as Tolvaran reads and writes it: width x height
// pixels line by line, `planes` little-endian values per pixel (channels of
// a cube, components of an abundance file).
struct RawImage {
  int width = 0;
  int height = 0;
  int planes = 0;
  std::vector<std::uint16_t> values;  // values[pixel * planes + plane], pixel = line * width + column

  std::int64_t PixelCount() const { return static_cast<std::int64_t>(width) * height; }
  std::uint16_t At(std::int64_t pixel, int plane) const {
    return values[static_cast<std::size_t>(pixel * planes + plane)];
  }
};

// A spectra file: `channels` rows of `components` little-endian doubles.
struct RawSpectra {
  int channels = 0;
  int components = 0;
  std::vector<double> values;  // values[channel * components + component]

  double At(int channel, int component) const {
    return values[static_cast<std::size_t>(channel) * static_cast<std::size_t>(components) +
                  static_cast<std::size_t>(component)];
  }
};

// Reads a 16-bit file whose size must be exactly width x height x planes x 2
// bytes. `kind` names the file in messages ("cube", "abundance"),
// `planeWord` its values per pixel ("channels", "components"), `hint` the
// options to check. Returns 0, or -1 with a one-line `error`.
[[nodiscard]] int ReadRawImage(const std::string& path, const std::string& kind, int width, int height, int planes,
                               const std::string& planeWord, const std::string& hint, RawImage& image,
                               std::string& error);

// Reads a spectra file whose size must be exactly channels x components x 8
// bytes. Same results as ReadRawImage.
[[nodiscard]] int ReadRawSpectra(const std::string& path, const std::string& kind, int channels, int components,
                                 const std::string& hint, RawSpectra& spectra, std::string& error);

// How many whole units of `unitBytes` the file holds: for a file whose
// count is not given (an abundance file holds width x height x 2 bytes per
// component). Returns 0, or -1 with `error` when the file cannot be opened,
// is empty or is not a whole number of units (`unitText` describes one).
[[nodiscard]] int CountUnits(const std::string& path, const std::string& kind, std::int64_t unitBytes,
                             const std::string& unitText, int& count, std::string& error);

// The messages, shared by code and tests.
std::string OpenMessage(const std::string& kind, const std::string& path);
std::string SizeMessage(const std::string& kind, const std::string& path, const std::string& shape,
                        std::int64_t needed, std::int64_t found, const std::string& hint);

}  // namespace view
