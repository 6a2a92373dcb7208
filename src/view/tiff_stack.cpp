#include "view/tiff_stack.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <tiffio.h>

#include "view/output_files.h"

namespace view {
namespace {

// libtiff reports through process-wide handlers; the last error is kept so
// that the caller's message can say what went wrong.
thread_local std::string lastTiffError;

void KeepError(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  lastTiffError = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

void IgnoreWarning(const char*, const char*, va_list) {}

TIFFExtendProc parentExtender = nullptr;

// Teaches libtiff ImageJ's two private tags, so they can be written.
void AddImageJTags(TIFF* tif) {
  static const TIFFFieldInfo kFields[] = {
      {kImageJMetadataByteCounts, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_LONG, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("IJMetadataByteCounts")},
      {kImageJMetadata, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, const_cast<char*>("IJMetadata")},
  };
  TIFFMergeFieldInfo(tif, kFields, 2);
  if (parentExtender != nullptr) parentExtender(tif);
}

void RegisterImageJTags() {
  static std::once_flag once;
  std::call_once(once, [] { parentExtender = TIFFSetTagExtender(AddImageJTags); });
}

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The stack is made in memory: libtiff goes back to fill in the strip
// positions of every page, which a temporary file being written straight
// through cannot do, and the finished bytes are then written in one go.
struct MemoryFile {
  std::vector<std::uint8_t>& bytes;
  std::uint64_t at = 0;
};

tmsize_t ReadMemory(thandle_t handle, void* buffer, tmsize_t size) {
  auto& file = *static_cast<MemoryFile*>(handle);
  if (size < 0 || file.at >= file.bytes.size()) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.bytes.size() - file.at);
  std::memcpy(buffer, file.bytes.data() + file.at, static_cast<std::size_t>(count));
  file.at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t WriteMemory(thandle_t handle, void* buffer, tmsize_t size) {
  auto& file = *static_cast<MemoryFile*>(handle);
  if (size < 0) return -1;
  const std::uint64_t end = file.at + static_cast<std::uint64_t>(size);
  // libtiff is C: no exception may pass through it.
  try {
    if (end > file.bytes.size()) file.bytes.resize(static_cast<std::size_t>(end));
  } catch (const std::exception&) {
    return -1;
  }
  if (size > 0) std::memcpy(file.bytes.data() + file.at, buffer, static_cast<std::size_t>(size));
  file.at = end;
  return size;
}

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  auto& file = *static_cast<MemoryFile*>(handle);
  const std::uint64_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? file.bytes.size() : 0;
  file.at = base + offset;
  return file.at;
}

int CloseMemory(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

std::uint64_t Word(const std::vector<std::uint8_t>& bytes, std::uint64_t at, int size, bool bigEndian) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    const std::uint64_t byte =
        bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(bigEndian ? i : size - 1 - i)];
    value = (value << 8) | byte;
  }
  return value;
}

// The offsets of a classic TIFF's directories, in their order; empty when
// the chain leaves the bytes or loops.
std::vector<std::uint64_t> DirectoryOffsets(const std::vector<std::uint8_t>& bytes, bool bigEndian) {
  std::vector<std::uint64_t> offsets;
  if (bytes.size() < 8) return offsets;
  for (std::uint64_t at = Word(bytes, 4, 4, bigEndian); at != 0;) {
    if (at + 2 > bytes.size() || offsets.size() > bytes.size() / 6) return {};
    const std::uint64_t entries = Word(bytes, at, 2, bigEndian);
    const std::uint64_t next = at + 2 + 12 * entries;
    if (next + 4 > bytes.size()) return {};
    offsets.push_back(at);
    at = Word(bytes, next, 4, bigEndian);
  }
  return offsets;
}

class TiffFile {
 public:
  explicit TiffFile(MemoryFile& memory)
      : tif_(TIFFClientOpen("stack", "wm", &memory, ReadMemory, WriteMemory, SeekMemory, CloseMemory, MemorySize,
                            MapNothing, UnmapNothing)) {}
  ~TiffFile() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  TIFF* get() const { return tif_; }
  // Closing writes what libtiff still holds; it must succeed too.
  bool Close() {
    TIFF* tif = tif_;
    tif_ = nullptr;
    TIFFClose(tif);
    return lastTiffError.empty();
  }

 private:
  TIFF* tif_;
};

}  // namespace

std::string ImageJDescription(int planes, double displayMin, double displayMax) {
  char range[96];
  std::snprintf(range, sizeof range, "min=%.17g\nmax=%.17g\n", displayMin, displayMax);
  std::string text = "ImageJ=1.11a\nimages=" + std::to_string(planes) + "\n";
  if (planes > 1)
    text += "channels=" + std::to_string(planes) + "\nslices=1\nframes=1\nhyperstack=true\nmode=grayscale\n";
  return text + "loop=false\n" + range;
}

void ImageJLabels(const std::vector<std::string>& labels, bool bigEndian, std::vector<std::uint8_t>& bytes,
                  std::vector<std::uint32_t>& counts) {
  constexpr std::uint32_t kMagic = 0x494a494a;   // "IJIJ"
  constexpr std::uint32_t kLabels = 0x6c61626c;  // "labl"
  bytes.clear();
  counts.clear();
  PutWord(bytes, kMagic, bigEndian);
  PutWord(bytes, kLabels, bigEndian);
  PutWord(bytes, static_cast<std::uint32_t>(labels.size()), bigEndian);
  counts.push_back(static_cast<std::uint32_t>(bytes.size()));
  // Labels are UTF-16 in the file's byte order; our names are ASCII.
  for (const std::string& label : labels) {
    for (char ch : label) {
      const auto unit = static_cast<std::uint8_t>(ch);
      if (bigEndian) bytes.insert(bytes.end(), {0, unit});
      else bytes.insert(bytes.end(), {unit, 0});
    }
    counts.push_back(static_cast<std::uint32_t>(2 * label.size()));
  }
}

std::uint64_t TiffStackBytes(int width, int height, int planes, TiffSamples samples) {
  __extension__ using Wide = unsigned __int128;
  const Wide sampleBytes = samples == TiffSamples::kFloat32 ? 4 : 2;
  // A directory of 16 entries with its values, the page name and its label.
  constexpr Wide kPageBytes = 1024;
  constexpr Wide kHeaderBytes = 4096;  // header, description, label header
  const Wide total = static_cast<Wide>(static_cast<std::uint32_t>(std::max(width, 0))) *
                         static_cast<std::uint32_t>(std::max(height, 0)) *
                         static_cast<std::uint32_t>(std::max(planes, 0)) * sampleBytes +
                     kPageBytes * static_cast<std::uint32_t>(std::max(planes, 0)) + kHeaderBytes;
  return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

int WriteTiffStack(const std::string& path, const RawImage& image, const std::vector<std::string>& names,
                   TiffSamples samples, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (EncodeTiffStack(path, image, names, samples, bytes, error) != 0) return -1;
  const std::unique_ptr<platform::OutputFile> file = OpenOutput(path);
  if (!file) {
    error = OutputOpenMessage(path);
    return -1;
  }
  if (WriteWhole(*file, bytes.data(), bytes.size()) != 0) {
    error = OutputWriteMessage(path);
    return -1;
  }
  return 0;
}

int EncodeTiffStack(const std::string& path, const RawImage& image, const std::vector<std::string>& names,
                    TiffSamples samples, std::vector<std::uint8_t>& bytes, std::string& error) {
  RegisterImageJTags();
  lastTiffError.clear();
  const TIFFErrorHandler previousError = TIFFSetErrorHandler(KeepError);
  const TIFFErrorHandler previousWarning = TIFFSetWarningHandler(IgnoreWarning);
  struct Restore {
    TIFFErrorHandler e, w;
    ~Restore() {
      TIFFSetErrorHandler(e);
      TIFFSetWarningHandler(w);
    }
  } restore{previousError, previousWarning};
  auto fail = [&](const std::string& what) {
    error = "could not write " + path + ": " + what + (lastTiffError.empty() ? "" : " (" + lastTiffError + ")") + "\n";
    return -1;
  };

  const std::uint64_t bound = TiffStackBytes(image.width, image.height, image.planes, samples);
  if (bound > kLargestTiffBytes) return fail("more than the 4 GiB a TIFF file holds");
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(bound));
  MemoryFile memory{bytes};
  TiffFile file(memory);
  TIFF* tif = file.get();
  if (tif == nullptr) return fail("cannot start the file");
  const bool isFloat = samples == TiffSamples::kFloat32;
  const std::size_t sampleBytes = isFloat ? 4 : 2;
  const auto pixels = static_cast<std::size_t>(image.PixelCount());
  const int pages = image.planes;
  double low = 0.0, high = 0.0;
  if (!image.values.empty()) {
    low = *std::min_element(image.values.begin(), image.values.end());
    high = *std::max_element(image.values.begin(), image.values.end());
  }
  const std::string description = ImageJDescription(pages, low, high);
  std::vector<std::uint8_t> labelBytes;
  std::vector<std::uint32_t> labelCounts;
  ImageJLabels(names, TIFFIsBigEndian(tif) != 0, labelBytes, labelCounts);

  // All directories first with their strip positions left open, then the
  // pixel data page after page: ImageJ reads an ImageJ stack as one run of
  // pixels from the first page's data and ignores the other directories.
  for (int page = 0; page < pages; ++page) {
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sampleBytes)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height) &&
              TIFFSetField(tif, TIFFTAG_PAGENAME, names[static_cast<std::size_t>(page)].c_str());
    // Page numbers are 16-bit: a longer stack goes without them rather than with wrong ones.
    if (ok && pages <= 0xFFFF)
      ok = TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(pages));
    if (ok && page == 0) {
      ok = TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) &&
           TIFFSetField(tif, kImageJMetadataByteCounts, static_cast<std::uint32_t>(labelCounts.size()),
                        labelCounts.data()) &&
           TIFFSetField(tif, kImageJMetadata, static_cast<std::uint32_t>(labelBytes.size()), labelBytes.data());
    }
    if (!ok || !TIFFDeferStrileArrayWriting(tif) || !TIFFWriteCheck(tif, 0, "WriteTiffStack") ||
        !TIFFWriteDirectory(tif))
      return fail("page " + std::to_string(page + 1));
  }
  // Going to a page by its number walks the chain of directories from the
  // first each time, which grows with the square of the pages; by its
  // offset it is one step. The chain is walked once, here.
  const std::vector<std::uint64_t> offsets = DirectoryOffsets(bytes, TIFFIsBigEndian(tif) != 0);
  if (offsets.size() != static_cast<std::size_t>(pages)) return fail("directories");
  std::vector<std::uint8_t> data(pixels * sampleBytes);
  for (int page = 0; page < pages; ++page) {
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::uint16_t value = image.At(static_cast<std::int64_t>(p), page);
      if (isFloat) {
        const float f = value;
        std::memcpy(&data[p * 4], &f, 4);
      } else {
        std::memcpy(&data[p * 2], &value, 2);
      }
    }
    if (!TIFFSetSubDirectory(tif, offsets[static_cast<std::size_t>(page)]) ||
        TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())) < 0 ||
        !TIFFForceStrileArrayWriting(tif))
      return fail("pixels of page " + std::to_string(page + 1));
  }
  if (!file.Close()) return fail("closing");
  return 0;
}

}  // namespace view
