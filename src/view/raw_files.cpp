#include "view/raw_files.h"

#include <cstring>
#include <fstream>

namespace view {
namespace {

// Opens the file and tells its size; the stream is left at the start.
bool OpenSized(const std::string& path, std::ifstream& in, std::int64_t& size) {
  in.open(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return false;
  size = static_cast<std::int64_t>(end);
  in.seekg(0, std::ios::beg);
  return static_cast<bool>(in);
}

// Reads exactly `bytes` bytes or fails: checks that the file matches its
// sizes before anything is read.
int ReadExact(const std::string& path, const std::string& kind, std::int64_t bytes, const std::string& shape,
              const std::string& hint, std::vector<unsigned char>& data, std::string& error) {
  std::ifstream in;
  std::int64_t size = 0;
  if (!OpenSized(path, in, size)) {
    error = OpenMessage(kind, path);
    return -1;
  }
  if (size != bytes) {
    error = SizeMessage(kind, path, shape, bytes, size, hint);
    return -1;
  }
  data.resize(static_cast<std::size_t>(bytes));
  if (bytes > 0 && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes))) {
    error = kind + " file " + path + " could not be read\n";
    return -1;
  }
  return 0;
}

}  // namespace

std::string OpenMessage(const std::string& kind, const std::string& path) {
  return kind + " file " + path + " could not be opened\n";
}

std::string SizeMessage(const std::string& kind, const std::string& path, const std::string& shape,
                        std::int64_t needed, std::int64_t found, const std::string& hint) {
  return kind + " file " + path + (found < needed ? " is shorter than " : " is longer than ") + shape + ": " +
         std::to_string(needed) + " bytes needed, " + std::to_string(found) + " found; check " + hint + "\n";
}

int ReadRawImage(const std::string& path, const std::string& kind, int width, int height, int planes,
                 const std::string& planeWord, const std::string& hint, RawImage& image, std::string& error) {
  const std::int64_t count = static_cast<std::int64_t>(width) * height * planes;
  const std::string shape = std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
                            std::to_string(planes) + " " + planeWord;
  std::vector<unsigned char> data;
  if (ReadExact(path, kind, count * 2, shape, hint, data, error) != 0) return -1;
  image.width = width;
  image.height = height;
  image.planes = planes;
  image.values.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < image.values.size(); ++i)
    image.values[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return 0;
}

int ReadRawSpectra(const std::string& path, const std::string& kind, int channels, int components,
                   const std::string& hint, RawSpectra& spectra, std::string& error) {
  const std::int64_t count = static_cast<std::int64_t>(channels) * components;
  const std::string shape =
      std::to_string(channels) + " channels of " + std::to_string(components) + " components";
  std::vector<unsigned char> data;
  if (ReadExact(path, kind, count * 8, shape, hint, data, error) != 0) return -1;
  spectra.channels = channels;
  spectra.components = components;
  spectra.values.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < spectra.values.size(); ++i) {
    std::uint64_t bits = 0;
    for (int b = 7; b >= 0; --b) bits = (bits << 8) | data[8 * i + static_cast<std::size_t>(b)];
    std::memcpy(&spectra.values[i], &bits, 8);
  }
  return 0;
}

int CountUnits(const std::string& path, const std::string& kind, std::int64_t unitBytes, const std::string& unitText,
               int& count, std::string& error) {
  std::ifstream in;
  std::int64_t size = 0;
  if (!OpenSized(path, in, size)) {
    error = OpenMessage(kind, path);
    return -1;
  }
  if (unitBytes <= 0 || size == 0 || size % unitBytes != 0 || size / unitBytes > 64) {
    error = kind + " file " + path + " has " + std::to_string(size) + " bytes, not a whole number of " + unitText +
            " (" + std::to_string(unitBytes) + " bytes each); give the count with -n\n";
    return -1;
  }
  count = static_cast<int>(size / unitBytes);
  return 0;
}

}  // namespace view
