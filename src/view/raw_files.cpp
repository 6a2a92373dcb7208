#include "view/raw_files.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/wide_text.h"

namespace view {
namespace {

// A product of three 31-bit dimensions and a value size can pass 64 bits, so sizes are multiplied
// in 128; __extension__ keeps pedantic builds from objecting to the type.
__extension__ using Wide = unsigned __int128;

constexpr auto kLargestSize = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());

std::int64_t CountedBytes(Wide bytes) { return bytes > kLargestSize ? -1 : static_cast<std::int64_t>(bytes); }

// A regular file tells its size; a pipe, a device or a file of the /proc kind
// (which claims 0 bytes and holds more) shows it only by being read: -1.
std::int64_t KnownSize(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return -1;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Zero is reported as unknown too, so RawInput lets such a file through Open and measures it by
  // reading.
  if (ec || size == 0 || size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(size);
}

std::unique_ptr<platform::InputFile> OpenInput(const std::string& path) {
  return platform::RealFiles().OpenRead(platform::WidenUtf8(path));
}

// The files hold little-endian values.
template <typename Word>
void FromLittleEndian(Word* values, std::size_t count) {
  // Swapping the first half of a word with its mirror image reverses it: four swaps for 8 bytes,
  // one for 2. On a little-endian machine the values already fit and nothing is done.
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < count; ++i) {
      auto* bytes = reinterpret_cast<unsigned char*>(values + i);
      for (std::size_t b = 0; b < sizeof(Word) / 2; ++b) std::swap(bytes[b], bytes[sizeof(Word) - 1 - b]);
    }
  } else {
    (void)values;
    (void)count;
  }
}

// The first bytes of a TIFF (classic or BigTIFF, either byte order), as the
// package's results and stacks are: no size hint can make them a raw file.
bool LooksLikeTiff(platform::InputFile& file) {
  unsigned char head[4] = {};
  if (file.Read(head, sizeof head) != static_cast<std::int64_t>(sizeof head)) return false;
  const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

}  // namespace

std::string CountOf(std::int64_t count, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? plural.substr(0, plural.size() - 1) : plural);
}

std::string OpenMessage(const std::string& kind, const std::string& path) {
  return kind + " file " + path + " could not be opened\n";
}

std::string SizeMessage(const std::string& kind, const std::string& path, const std::string& shape, std::int64_t needed,
                        std::int64_t found, const std::string& hint) {
  const bool shorter = found >= 0 && found < needed;
  return kind + " file " + path + (shorter ? " is shorter than " : " is longer than ") + shape + ": " +
         std::to_string(needed) + " bytes needed, " + (found < 0 ? std::string("more") : std::to_string(found)) +
         " found; check " + hint + "\n";
}

std::string ReadMessage(const std::string& kind, const std::string& path) {
  return kind + " file " + path + " could not be read\n";
}

RawShape ImageShape(const std::string& kind, int width, int height, int planes, const std::string& planeWord,
                    const std::string& hint) {
  // Going through uint32_t keeps a negative dimension from sign-extending across 128 bits; its
  // product means nothing and is replaced by -1 below. 512 x 512 pixels of 32 channels give 512 *
  // 512 * 32 * 2 = 16777216 bytes.
  const Wide bytes = static_cast<Wide>(static_cast<std::uint32_t>(width)) * static_cast<std::uint32_t>(height) *
                     static_cast<std::uint32_t>(planes) * 2;
  return {kind, std::to_string(width) + " x " + std::to_string(height) + " pixels of " + CountOf(planes, planeWord),
          hint, width < 0 || height < 0 || planes < 0 ? -1 : CountedBytes(bytes)};
}

RawShape SpectraShape(const std::string& kind, int channels, int components, const std::string& hint) {
  const Wide bytes =
      static_cast<Wide>(static_cast<std::uint32_t>(channels)) * static_cast<std::uint32_t>(components) * 8;
  return {kind, CountOf(channels, "channels") + " of " + CountOf(components, "components"), hint,
          channels < 0 || components < 0 ? -1 : CountedBytes(bytes)};
}

int RawInput::Open(const std::string& path, const RawShape& shape, std::string& error) {
  path_ = path;
  shape_ = shape;
  if (shape.bytes < 0) {
    error = shape.kind + " file " + path + " cannot hold " + shape.text + ": more bytes than can be counted; check " +
            shape.hint + "\n";
    return -1;
  }
  file_ = OpenInput(path);
  if (!file_) {
    error = OpenMessage(shape.kind, path);
    return -1;
  }
  size_ = KnownSize(path);
  if (size_ >= 0 && size_ != shape.bytes) {
    error = LooksLikeTiff(*file_) ? shape.kind + " file " + path +
                                        " is a TIFF file, not a raw file; draw TIFF and OME-TIFF results and stacks "
                                        "with python3 -m tolvaran view " +
                                        path + "\n"
                                  : SizeMessage(shape.kind, path, shape.text, shape.bytes, size_, shape.hint);
    return -1;
  }
  return 0;
}

int RawInput::Read(unsigned char* data, std::string& error) {
  // Needs a successful Open and room for shape_.bytes at data. A count below that size is taken as
  // the end of the input and goes into the message as the size found.
  const auto bytes = static_cast<std::size_t>(shape_.bytes);
  const std::int64_t got = file_->Read(data, bytes);
  if (got < 0) {
    error = ReadMessage(shape_.kind, path_);
    return -1;
  }
  if (static_cast<std::size_t>(got) < bytes) {
    error = SizeMessage(shape_.kind, path_, shape_.text, shape_.bytes, got, shape_.hint);
    return -1;
  }
  // A pipe or device is measured here, and a file may have grown since it was opened.
  unsigned char more = 0;
  const std::int64_t beyond = file_->Read(&more, 1);
  if (beyond != 0) {
    error = beyond < 0 ? ReadMessage(shape_.kind, path_)
                       : SizeMessage(shape_.kind, path_, shape_.text, shape_.bytes, -1, shape_.hint);
    return -1;
  }
  file_.reset();
  return 0;
}

int ReadRawImage(RawInput& input, int width, int height, int planes, RawImage& image, std::string& error) {
  image.width = width;
  image.height = height;
  image.planes = planes;
  // The buffer is sized from the arguments but Read fills the size given to Open, so width, height
  // and planes must be those of the shape the input was opened with.
  image.values.assign(static_cast<std::size_t>(image.PixelCount()) * static_cast<std::size_t>(planes), 0);
  if (input.Read(reinterpret_cast<unsigned char*>(image.values.data()), error) != 0) return -1;
  FromLittleEndian(image.values.data(), image.values.size());
  return 0;
}

int ReadRawSpectra(RawInput& input, int channels, int components, RawSpectra& spectra, std::string& error) {
  spectra.channels = channels;
  spectra.components = components;
  // The doubles are read as 64-bit integers so that any byte swap works on plain bits; memcpy then
  // moves the finished patterns into doubles without converting them.
  std::vector<std::uint64_t> bits(static_cast<std::size_t>(channels) * static_cast<std::size_t>(components));
  if (input.Read(reinterpret_cast<unsigned char*>(bits.data()), error) != 0) return -1;
  FromLittleEndian(bits.data(), bits.size());
  spectra.values.resize(bits.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for 0
  // bytes.
  if (!bits.empty()) std::memcpy(spectra.values.data(), bits.data(), bits.size() * sizeof(double));
  return 0;
}

int ReadRawImage(const std::string& path, const std::string& kind, int width, int height, int planes,
                 const std::string& planeWord, const std::string& hint, RawImage& image, std::string& error) {
  RawInput input;
  if (input.Open(path, ImageShape(kind, width, height, planes, planeWord, hint), error) != 0) return -1;
  return ReadRawImage(input, width, height, planes, image, error);
}

int ReadRawSpectra(const std::string& path, const std::string& kind, int channels, int components,
                   const std::string& hint, RawSpectra& spectra, std::string& error) {
  RawInput input;
  if (input.Open(path, SpectraShape(kind, channels, components, hint), error) != 0) return -1;
  return ReadRawSpectra(input, channels, components, spectra, error);
}

int CountUnits(const std::string& path, const std::string& kind, std::int64_t unitBytes, const std::string& unitText,
               int& count, std::string& error, const std::string& remedy, const std::string& pipeRemedy) {
  // Told before opening: opening a named pipe would wait for its writer.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || std::filesystem::is_directory(status)) {
    error = OpenMessage(kind, path);
    return -1;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = kind + " file " + path + " is not a regular file, so its size cannot tell the count; " + pipeRemedy + "\n";
    return -1;
  }
  // Opened only to prove that it can be; the temporary closes it at once.
  if (!OpenInput(path)) {
    error = OpenMessage(kind, path);
    return -1;
  }
  const std::int64_t size = KnownSize(path);
  const std::int64_t shown = size < 0 ? 0 : size;
  // The test of unitBytes comes first so that the remainder never divides by zero. KnownSize gives
  // -1 for an empty file, shown as 0 bytes.
  if (unitBytes <= 0 || size <= 0 || size % unitBytes != 0) {
    error = kind + " file " + path + " has " + std::to_string(shown) + " bytes, not a whole number of " + unitText +
            " (" + std::to_string(unitBytes) + " bytes each); " + remedy + "\n";
    return -1;
  }
  if (size / unitBytes > kMaxCountedUnits) {
    error = kind + " file " + path + " has " + std::to_string(size) + " bytes, " + std::to_string(size / unitBytes) +
            " times " + unitText + ", more than the " + std::to_string(kMaxCountedUnits) +
            " components shown; check the sizes or " + remedy + "\n";
    return -1;
  }
  // The bound above makes the narrowing to int lossless. With 512 x 512 x 2 = 524288 bytes per
  // component, a file of 2097152 bytes counts 4.
  count = static_cast<int>(size / unitBytes);
  return 0;
}

}  // namespace view
