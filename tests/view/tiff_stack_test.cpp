/*
 * Writes image stacks as multi-page TIFF files and reads them back through two readers, libtiff
 * directly and OpenCV, to show that each plane becomes one page with unchanged values. The libtiff
 * path also checks what ImageJ relies on: the description text, the labels in its private tags,
 * and pixel data that runs on from page to page without a gap. Further tests cover a path that
 * cannot be opened, a very long stack, and one too large for the format.
 */
#include "view/tiff_stack.h"

#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>

#include "support/temp_dir.h"

namespace view {
namespace {

using test_support::TempDir;

// 5 x 3 pixels of 3 planes, values spread over the whole 16-bit range.
RawImage SmallStack() {
  RawImage image;
  image.width = 5;
  image.height = 3;
  image.planes = 3;
  // 45 values are 5 * 3 pixels x 3 planes. The multiplier scatters neighbours widely: value 0 is
  // 1, value 5 is 72816 - 65536 = 7280, so a swapped pixel or plane shows up.
  for (std::uint32_t i = 0; i < 45; ++i) image.values.push_back(static_cast<std::uint16_t>((i * 14563u + 1u) % 65536u));
  // Both ends of the range are set by hand, which fixes the min=0 and max=65535 expected in the
  // description.
  image.values[7] = 65535;
  image.values[8] = 0;
  return image;
}

// What one TIFF directory gave when read back. The values are doubles, which hold 16-bit integers
// and floats exactly, so both sample formats are compared the same way.
struct Page {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, format = 0;
  std::string name;
  std::vector<double> values;
  std::uint64_t stripOffset = 0;
};

// Walks the directories in file order and returns one Page for each. The description and the
// ImageJ tags are taken from the first page only; a file that cannot be opened gives an empty list
// and leaves the other outputs as they were.
std::vector<Page> ReadPages(const std::string& path, std::string& description, std::vector<std::uint8_t>& ijBytes,
                            std::vector<std::uint32_t>& ijCounts) {
  std::vector<Page> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return pages;
  do {
    Page page;
    char* text = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
    // The defaulted getter fills in unsigned integers when the tag is absent, as the TIFF standard
    // says.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &page.format);
    if (TIFFGetField(tif, TIFFTAG_PAGENAME, &text)) page.name = text;
    if (pages.empty()) {
      if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text)) description = text;
      // For these tags libtiff hands back a count and a pointer into its own memory, which does
      // not outlive the directory, so the contents are copied at once.
      std::uint32_t count = 0;
      void* data = nullptr;
      if (TIFFGetField(tif, kImageJMetadataByteCounts, &count, &data))
        ijCounts.assign(static_cast<std::uint32_t*>(data), static_cast<std::uint32_t*>(data) + count);
      if (TIFFGetField(tif, kImageJMetadata, &count, &data))
        ijBytes.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count);
    }
    const std::uint64_t* offsets = nullptr;
    // Only the first strip's offset is kept: it is where the page's pixels begin.
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets)) page.stripOffset = offsets[0];
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < page.height; ++y) {
      // A row that cannot be read leaves the page with too few values, which the callers notice by
      // count or by comparison.
      if (TIFFReadScanline(tif, row.data(), y) < 0) break;
      for (std::uint32_t x = 0; x < page.width; ++x) {
        if (page.bits == 16) {
          std::uint16_t v;
          // Copied by memcpy because the row is a buffer of bytes, and reading it through a
          // pointer of another type would not be allowed.
          std::memcpy(&v, &row[2 * x], 2);
          page.values.push_back(v);
        } else {
          float v;
          std::memcpy(&v, &row[4 * x], 4);
          page.values.push_back(v);
        }
      }
    }
    pages.push_back(page);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

struct FormatCase {
  const char* name;
  TiffSamples samples;
  std::uint16_t bits;
  std::uint16_t format;
};

TEST(TiffStack, PagesReadBackWithTheRawValuesNamesAndImageJLayout) {
  const FormatCase kCases[] = {
      {"unsigned16", TiffSamples::kUnsigned16, 16, SAMPLEFORMAT_UINT},
      {"float32", TiffSamples::kFloat32, 32, SAMPLEFORMAT_IEEEFP},
  };
  TempDir dir;
  const RawImage image = SmallStack();
  // Names of unequal length, 9, 20 and 9 characters, so that a wrong label length shifts the
  // labels after it.
  const std::vector<std::string> names = {"channel 1", "channel 2 (500.0 nm)", "channel 3"};
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tif");
    std::string error;
    ASSERT_EQ(WriteTiffStack(path, image, names, c.samples, error), 0) << error;

    std::string description;
    std::vector<std::uint8_t> ijBytes;
    std::vector<std::uint32_t> ijCounts;
    const std::vector<Page> pages = ReadPages(path, description, ijBytes, ijCounts);
    ASSERT_EQ(pages.size(), 3u);
    // 30 bytes for 16-bit samples, 60 for floats.
    const std::uint64_t pageBytes = 5 * 3 * c.bits / 8;
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const Page& page = pages[static_cast<std::size_t>(k)];
      EXPECT_EQ(page.width, 5u);
      EXPECT_EQ(page.height, 3u);
      EXPECT_EQ(page.bits, c.bits);
      EXPECT_EQ(page.format, c.format);
      EXPECT_EQ(page.name, names[static_cast<std::size_t>(k)]);
      ASSERT_EQ(page.values.size(), 15u);
      for (std::int64_t p = 0; p < 15; ++p) EXPECT_EQ(page.values[static_cast<std::size_t>(p)], image.At(p, k)) << p;
      // ImageJ reads the pages as one run of pixels from the first page on.
      EXPECT_EQ(page.stripOffset, pages[0].stripOffset + static_cast<std::uint64_t>(k) * pageBytes);
    }
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(description.rfind("ImageJ=1.11a\nimages=3\nchannels=3\n", 0), 0u) << description;
    EXPECT_NE(description.find("\nmin=0\nmax=65535\n"), std::string::npos) << description;

    // The labels ImageJ shows: UTF-16 in the file's byte order after a header.
    ASSERT_EQ(ijCounts.size(), 4u);
    // The first count is that of the header, the other three belong to the labels, one for each
    // page.
    ASSERT_EQ(ijCounts[0], 12u);
    EXPECT_EQ(std::string(ijBytes.begin(), ijBytes.begin() + 8), "JIJIlbal");  // "IJIJ", "labl" little-endian
    // The labels follow one another without separators: after the 12 header bytes the first takes
    // 9 * 2 = 18 bytes, so the second starts at 30 and, with 40 bytes, the third at 70.
    std::size_t at = ijCounts[0];
    for (std::size_t k = 0; k < 3; ++k) {
      std::string label;
      // Keeps the low byte of each two-byte unit, which is enough because the names are plain
      // ASCII.
      for (std::uint32_t i = 0; i < ijCounts[k + 1]; i += 2) label += static_cast<char>(ijBytes[at + i]);
      at += ijCounts[k + 1];
      EXPECT_EQ(label, names[k]);
    }
  }
}

TEST(TiffStack, OpenCvReadsTheSamePages) {
  TempDir dir;
  const RawImage image = SmallStack();
  std::string error;
  ASSERT_EQ(WriteTiffStack(dir.File("s.tif"), image, {"a", "b", "c"}, TiffSamples::kUnsigned16, error), 0) << error;
  ASSERT_EQ(WriteTiffStack(dir.File("f.tif"), image, {"a", "b", "c"}, TiffSamples::kFloat32, error), 0) << error;
  for (const char* name : {"s.tif", "f.tif"}) {
    SCOPED_TRACE(name);
    std::vector<cv::Mat> pages;
    ASSERT_TRUE(cv::imreadmulti(dir.File(name), pages, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(pages.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      cv::Mat page;
      // Converted to double so that one comparison serves both the 16-bit and the float file.
      pages[static_cast<std::size_t>(k)].convertTo(page, CV_64F);
      ASSERT_EQ(page.rows, 3);
      ASSERT_EQ(page.cols, 5);
      // Pixels are numbered row by row: p = 7 is row 1, column 2.
      for (int p = 0; p < 15; ++p) EXPECT_EQ(page.at<double>(p / 5, p % 5), image.At(p, k)) << k << " " << p;
    }
  }
}

TEST(TiffStack, UnwritablePathGivesOneLine) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(
      WriteTiffStack(dir.File("no/such/folder/s.tif"), SmallStack(), {"a", "b", "c"}, TiffSamples::kUnsigned16, error),
      -1);
  EXPECT_EQ(error, "output file " + dir.File("no/such/folder/s.tif") + " could not be opened\n");
}

// A long stack: every page is still found in order and its pixels follow
// the previous page's (going to a page by its number once made this take
// the better part of an hour).
TEST(TiffStack, LongStackKeepsItsOrderAndLayout) {
  TempDir dir;
  RawImage image;
  image.width = 1;
  image.height = 1;
  image.planes = 20000;
  // The cast wraps past 65535, but 7 is odd, so no value repeats within 20000 pages and any
  // exchanged pair is caught.
  for (int k = 0; k < image.planes; ++k) image.values.push_back(static_cast<std::uint16_t>(k * 7));
  std::string error;
  ASSERT_EQ(WriteTiffStack(dir.File("long.tif"), image, std::vector<std::string>(20000, "c"), TiffSamples::kUnsigned16,
                           error),
            0)
      << error;
  std::string description;
  std::vector<std::uint8_t> ijBytes;
  std::vector<std::uint32_t> ijCounts;
  const std::vector<Page> pages = ReadPages(dir.File("long.tif"), description, ijBytes, ijCounts);
  ASSERT_EQ(pages.size(), 20000u);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    ASSERT_EQ(pages[k].values, std::vector<double>{static_cast<double>(image.values[k])}) << k;
    // A page holds a single 2-byte pixel, so page k starts 2 * k bytes after the first.
    ASSERT_EQ(pages[k].stripOffset, pages[0].stripOffset + 2 * k) << k;
  }
}

// A stack past what a classic TIFF addresses is refused before any memory
// is taken for it (the values here are never touched).
TEST(TiffStack, StackPastFourGibibytesIsRefusedUpFront) {
  RawImage image;
  image.width = 65536;
  image.height = 65536;
  image.planes = 1;
  // 65536 x 65536 pixels of 2 bytes are 8 GiB; the size below it, 32768 x 65535, has 4294901760
  // bytes of pixels, 65536 short of 4 GiB, and must still be let through.
  EXPECT_GT(TiffStackBytes(65536, 65536, 1, TiffSamples::kUnsigned16), kLargestTiffBytes);
  EXPECT_LE(TiffStackBytes(32768, 65535, 1, TiffSamples::kUnsigned16), kLargestTiffBytes);
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_EQ(EncodeTiffStack("big.tif", image, {"a"}, TiffSamples::kUnsigned16, bytes, error), -1);
  EXPECT_EQ(error, "could not write big.tif: more than the 4 GiB a TIFF file holds\n");
  // No capacity means that the output buffer was never grown, so the refusal came before the
  // allocation.
  EXPECT_EQ(bytes.capacity(), 0u);
}

}  // namespace
}  // namespace view
