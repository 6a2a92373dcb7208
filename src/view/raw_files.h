#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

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

// What one input file must hold, for its checks and messages.
struct RawShape {
  std::string kind;    // names the file in messages: "cube", "abundance", "spectra", "truth spectra"
  std::string text;    // "512 x 512 pixels of 32 channels"
  std::string hint;    // the options to check: "-x, -y and -c"
  std::int64_t bytes;  // the exact size; -1 when past counting
};

RawShape ImageShape(const std::string& kind, int width, int height, int planes, const std::string& planeWord,
                    const std::string& hint);
RawShape SpectraShape(const std::string& kind, int channels, int components, const std::string& hint);

// An input opened, and refused early where its size shows it cannot match
// its shape; read later, once the memory for it is known to be there. A
// regular file is measured when opened, a pipe or device only by reading it
// (a named pipe waits for its writer, as for any reader).
class RawInput {
 public:
  // Returns 0, or -1 with a one-line `error`: cannot be opened (missing, a
  // folder, not permitted), or a regular file of another size.
  [[nodiscard]] int Open(const std::string& path, const RawShape& shape, std::string& error);
  // Reads exactly shape.bytes into `data` and makes sure nothing follows.
  // Returns 0, or -1 with a one-line `error`.
  [[nodiscard]] int Read(unsigned char* data, std::string& error);

 private:
  std::string path_;
  RawShape shape_;
  std::unique_ptr<platform::InputFile> file_;
  std::int64_t size_ = -1;  // -1 for a pipe or device
};

// Fills `image` from an opened input of ImageShape(width, height, planes).
[[nodiscard]] int ReadRawImage(RawInput& input, int width, int height, int planes, RawImage& image, std::string& error);
// Fills `spectra` from an opened input of SpectraShape(channels, components).
[[nodiscard]] int ReadRawSpectra(RawInput& input, int channels, int components, RawSpectra& spectra,
                                 std::string& error);

// Opening and reading in one step. `kind` names the file in messages
// ("cube", "abundance"), `planeWord` its values per pixel ("channels",
// "components"), `hint` the options to check. Returns 0, or -1 with a
// one-line `error`.
[[nodiscard]] int ReadRawImage(const std::string& path, const std::string& kind, int width, int height, int planes,
                               const std::string& planeWord, const std::string& hint, RawImage& image,
                               std::string& error);
[[nodiscard]] int ReadRawSpectra(const std::string& path, const std::string& kind, int channels, int components,
                                 const std::string& hint, RawSpectra& spectra, std::string& error);

// The most components a count taken from a file's size may give; as many
// as the pictures show (-n has the same bound).
constexpr int kMaxCountedUnits = 64;

// How many whole units of `unitBytes` the file holds: for a file whose
// count is not given (an abundance file holds width x height x 2 bytes per
// component). Returns 0, or -1 with `error` when the file cannot be opened,
// is not a regular file (a pipe shows its size only by being read), is
// empty, is not a whole number of units (`unitText` describes one) or holds
// more than kMaxCountedUnits. `remedy` ends the messages about the size,
// `pipeRemedy` the one about a file that is not regular: what the user can
// do instead.
constexpr char kCountRemedy[] = "give the count with -n";
[[nodiscard]] int CountUnits(const std::string& path, const std::string& kind, std::int64_t unitBytes,
                             const std::string& unitText, int& count, std::string& error,
                             const std::string& remedy = kCountRemedy, const std::string& pipeRemedy = kCountRemedy);

// "1 channel", "32 channels": `plural` ends in "s".
std::string CountOf(std::int64_t count, const std::string& plural);

// The messages, shared by code and tests. A `found` of -1 stands for "more"
// (a pipe or device that goes on past the size).
std::string OpenMessage(const std::string& kind, const std::string& path);
std::string SizeMessage(const std::string& kind, const std::string& path, const std::string& shape, std::int64_t needed,
                        std::int64_t found, const std::string& hint);
std::string ReadMessage(const std::string& kind, const std::string& path);

}  // namespace view
