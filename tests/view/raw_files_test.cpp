#include "view/raw_files.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace view {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

TEST(RawFiles, ReadsLittleEndianValuesPixelByPixel) {
  TempDir dir;
  // 2 x 1 pixels of 2 values: low byte first, the largest value unscaled.
  WriteBytes(dir.File("a.raw"), {0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x34, 0x12});
  RawImage image;
  std::string error;
  ASSERT_EQ(ReadRawImage(dir.File("a.raw"), "abundance", 2, 1, 2, "components", "-n", image, error), 0) << error;
  EXPECT_EQ(image.At(0, 0), 1);
  EXPECT_EQ(image.At(0, 1), 256);
  EXPECT_EQ(image.At(1, 0), 65535);
  EXPECT_EQ(image.At(1, 1), 0x1234);
}

TEST(RawFiles, ReadsSpectraRowsOfDoubles) {
  TempDir dir;
  const double values[] = {1.0, -0.25, 0.5, 1e-300};  // 2 channels x 2 components
  std::vector<unsigned char> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);  // this machine is little-endian, as the file
  WriteBytes(dir.File("s.raw"), bytes);
  RawSpectra spectra;
  std::string error;
  ASSERT_EQ(ReadRawSpectra(dir.File("s.raw"), "spectra", 2, 2, "-c and -n", spectra, error), 0) << error;
  EXPECT_EQ(spectra.At(0, 1), -0.25);
  EXPECT_EQ(spectra.At(1, 0), 0.5);
  EXPECT_EQ(spectra.At(1, 1), 1e-300);
}

struct SizeCase {
  const char* name;
  std::size_t bytes;
  const char* tail;
};

TEST(RawFiles, RefusesAnySizeButTheExactOne) {
  TempDir dir;
  const std::string path = dir.File("cube.raw");
  const SizeCase kCases[] = {
      {"empty", 0, " is shorter than 3 x 2 pixels of 4 channels: 48 bytes needed, 0 found; check -x, -y and -c\n"},
      {"one_byte_short", 47, " is shorter than 3 x 2 pixels of 4 channels: 48 bytes needed, 47 found; check -x, -y and -c\n"},
      {"one_byte_long", 49, " is longer than 3 x 2 pixels of 4 channels: 48 bytes needed, 49 found; check -x, -y and -c\n"},
      {"twice", 96, " is longer than 3 x 2 pixels of 4 channels: 48 bytes needed, 96 found; check -x, -y and -c\n"},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, std::vector<unsigned char>(c.bytes, 7));
    RawImage image;
    std::string error;
    EXPECT_EQ(ReadRawImage(path, "cube", 3, 2, 4, "channels", "-x, -y and -c", image, error), -1);
    EXPECT_EQ(error, "cube file " + path + c.tail);
  }
}

TEST(RawFiles, SpectraOfTheWrongSizeAndMissingFilesAreRefused) {
  TempDir dir;
  WriteBytes(dir.File("s.raw"), std::vector<unsigned char>(32 * 2 * 8, 0));
  RawSpectra spectra;
  std::string error;
  EXPECT_EQ(ReadRawSpectra(dir.File("s.raw"), "spectra", 32, 3, "-c and -n", spectra, error), -1);
  EXPECT_EQ(error, "spectra file " + dir.File("s.raw") +
                       " is shorter than 32 channels of 3 components: 768 bytes needed, 512 found; check -c and -n\n");
  EXPECT_EQ(ReadRawSpectra(dir.File("none.raw"), "spectra", 32, 3, "-c and -n", spectra, error), -1);
  EXPECT_EQ(error, "spectra file " + dir.File("none.raw") + " could not be opened\n");
}

TEST(RawFiles, CountsWholeUnitsOnly) {
  TempDir dir;
  int count = 0;
  std::string error;
  WriteBytes(dir.File("a.raw"), std::vector<unsigned char>(3 * 40, 0));
  ASSERT_EQ(CountUnits(dir.File("a.raw"), "abundance", 40, "4 x 5 pixels of one 16-bit value", count, error), 0);
  EXPECT_EQ(count, 3);
  WriteBytes(dir.File("a.raw"), std::vector<unsigned char>(3 * 40 + 2, 0));
  EXPECT_EQ(CountUnits(dir.File("a.raw"), "abundance", 40, "4 x 5 pixels of one 16-bit value", count, error), -1);
  EXPECT_EQ(error, "abundance file " + dir.File("a.raw") +
                       " has 122 bytes, not a whole number of 4 x 5 pixels of one 16-bit value (40 bytes each); give "
                       "the count with -n\n");
}

}  // namespace
}  // namespace view
