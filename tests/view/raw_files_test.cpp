#include "view/raw_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace view {
namespace {

using test_support::TempDir;
using test_support::WriteBytes;

TEST(RawFiles, ReadsLittleEndianValuesPixelByPixel) {
  TempDir dir;
  // 2 x 1 pixels of 2 values: low byte first, the largest value unscaled.
  WriteBytes(dir.File("a.raw"), {0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x34, 0x12});
  // The second pair of bytes, 0x00 0x01, tells the byte orders apart: low byte first it is 256,
  // high byte first it would be 1.
  RawImage image;
  std::string error;
  ASSERT_EQ(ReadRawImage(dir.File("a.raw"), "abundance", 2, 1, 2, "components", "-n", image, error), 0) << error;
  EXPECT_EQ(image.At(0, 0), 1);
  EXPECT_EQ(image.At(0, 1), 256);
  // At takes the pixel first and the plane second, so the third pair in the file is pixel 1, plane
  // 0.
  EXPECT_EQ(image.At(1, 0), 65535);
  EXPECT_EQ(image.At(1, 1), 0x1234);
}

TEST(RawFiles, ReadsSpectraRowsOfDoubles) {
  TempDir dir;
  // 1e-300 is far below what a float can hold, so it comes back only if the values stay doubles
  // all the way.
  const double values[] = {1.0, -0.25, 0.5, 1e-300};  // 2 channels x 2 components
  std::vector<unsigned char> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);  // this machine is little-endian, as the file
  WriteBytes(dir.File("s.raw"), bytes);
  RawSpectra spectra;
  std::string error;
  ASSERT_EQ(ReadRawSpectra(dir.File("s.raw"), "spectra", 2, 2, "-c and -n", spectra, error), 0) << error;
  // The second value in the file belongs to channel 0, component 1: a row is one channel, not one
  // component.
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
  // 3 x 2 pixels x 4 channels x 2 bytes make the 48 bytes needed; the cases lie just below, just
  // above and at a whole multiple of it, so a file of two full cubes is refused as well.
  const SizeCase kCases[] = {
      {"empty", 0, " is shorter than 3 x 2 pixels of 4 channels: 48 bytes needed, 0 found; check -x, -y and -c\n"},
      {"one_byte_short", 47,
       " is shorter than 3 x 2 pixels of 4 channels: 48 bytes needed, 47 found; check -x, -y and -c\n"},
      {"one_byte_long", 49,
       " is longer than 3 x 2 pixels of 4 channels: 48 bytes needed, 49 found; check -x, -y and -c\n"},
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

TEST(RawFiles, TiffOfAnotherSizeIsNamedAsTiff) {
  TempDir dir;
  const std::string path = dir.File("result.ome.tif");
  const unsigned char kHeads[][4] = {{'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
  for (const auto& head : kHeads) {
    std::vector<unsigned char> bytes(100, 0);
    std::memcpy(bytes.data(), head, sizeof head);
    WriteBytes(path, bytes);
    RawImage image;
    std::string error;
    EXPECT_EQ(ReadRawImage(path, "cube", 3, 2, 4, "channels", "-x, -y and -c", image, error), -1);
    EXPECT_EQ(error, "cube file " + path + " is a TIFF file, not a raw file; draw TIFF and OME-TIFF results and " +
                         "stacks with python3 -m tolvaran view " + path + "\n");
  }
  // Raw values may begin with those bytes: a file of the right size is read as raw.
  std::vector<unsigned char> raw(48, 0);
  std::memcpy(raw.data(), kHeads[0], sizeof kHeads[0]);
  WriteBytes(path, raw);
  RawImage image;
  std::string error;
  EXPECT_EQ(ReadRawImage(path, "cube", 3, 2, 4, "channels", "-x, -y and -c", image, error), 0) << error;
  EXPECT_EQ(image.At(0, 0), 0x4949);
}

TEST(RawFiles, SpectraOfTheWrongSizeAndMissingFilesAreRefused) {
  TempDir dir;
  // 32 channels x 2 components x 8 bytes are 512 bytes; asking for 3 components needs 768.
  WriteBytes(dir.File("s.raw"), std::vector<unsigned char>(32 * 2 * 8, 0));
  RawSpectra spectra;
  std::string error;
  EXPECT_EQ(ReadRawSpectra(dir.File("s.raw"), "spectra", 32, 3, "-c and -n", spectra, error), -1);
  EXPECT_EQ(error, "spectra file " + dir.File("s.raw") +
                       " is shorter than 32 channels of 3 components: 768 bytes needed, 512 found; check -c and -n\n");
  // One of each is said in the singular.
  EXPECT_EQ(ReadRawSpectra(dir.File("s.raw"), "spectra", 1, 1, "-c and -n", spectra, error), -1);
  EXPECT_EQ(error, "spectra file " + dir.File("s.raw") +
                       " is longer than 1 channel of 1 component: 8 bytes needed, 512 found; check -c and -n\n");
  EXPECT_EQ(ReadRawSpectra(dir.File("none.raw"), "spectra", 32, 3, "-c and -n", spectra, error), -1);
  EXPECT_EQ(error, "spectra file " + dir.File("none.raw") + " could not be opened\n");
}

TEST(RawFiles, CountsWholeUnitsOnly) {
  TempDir dir;
  int count = 0;
  std::string error;
  // A unit is 4 x 5 pixels of 2 bytes, 40 bytes, so 120 bytes are 3 units.
  WriteBytes(dir.File("a.raw"), std::vector<unsigned char>(3 * 40, 0));
  ASSERT_EQ(CountUnits(dir.File("a.raw"), "abundance", 40, "4 x 5 pixels of one 16-bit value", count, error), 0);
  EXPECT_EQ(count, 3);
  // Two bytes more is still a whole 16-bit value, yet 122 is no multiple of 40, so the count is
  // refused rather than rounded down to 3.
  WriteBytes(dir.File("a.raw"), std::vector<unsigned char>(3 * 40 + 2, 0));
  EXPECT_EQ(CountUnits(dir.File("a.raw"), "abundance", 40, "4 x 5 pixels of one 16-bit value", count, error), -1);
  EXPECT_EQ(error, "abundance file " + dir.File("a.raw") +
                       " has 122 bytes, not a whole number of 4 x 5 pixels of one 16-bit value (40 bytes each); give "
                       "the count with -n\n");
}

// The path is a std::string because some are built from the temporary folder at run time.
struct OddInputCase {
  const char* name;
  std::string path;
  int width, height, planes;
  std::string tail;  // the message after "cube file <path>"
};

// What is not a plain file of the right size is told apart by how it fails,
// with true figures.
TEST(RawFiles, OddInputsGiveOneLineWithTrueFigures) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("folder"));
  // The last case asks for about 2 to the power of 94 bytes, past any 64-bit count, and must be
  // told apart from a file that is merely too short.
  const OddInputCase kCases[] = {
      {"folder", dir.File("folder"), 3, 2, 4, " could not be opened\n"},
      {"missing", dir.File("none.raw"), 3, 2, 4, " could not be opened\n"},
      {"empty_device", "/dev/null", 3, 2, 4,
       " is shorter than 3 x 2 pixels of 4 channels: 48 bytes needed, 0 found; check -x, -y and -c\n"},
      {"endless_device", "/dev/zero", 3, 2, 4,
       " is longer than 3 x 2 pixels of 4 channels: 48 bytes needed, more found; check -x, -y and -c\n"},
      // Claims 0 bytes like every such file, and fails when read at 0.
      {"unreadable", "/proc/self/mem", 3, 2, 4, " could not be read\n"},
      {"past_counting", "/dev/zero", INT_MAX, INT_MAX, INT_MAX,
       " cannot hold 2147483647 x 2147483647 pixels of 2147483647 channels: more bytes than can be counted; check -x, "
       "-y and -c\n"},
  };
  for (const OddInputCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RawImage image;
    std::string error;
    EXPECT_EQ(ReadRawImage(c.path, "cube", c.width, c.height, c.planes, "channels", "-x, -y and -c", image, error), -1);
    EXPECT_EQ(error, "cube file " + c.path + c.tail);
  }
}

// A pipe shows its size only by being read: exactly right is read, a byte
// more is refused.
TEST(RawFiles, NamedPipeIsReadAsItComes) {
  TempDir dir;
  const std::string pipe = dir.File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::size_t bytes : {std::size_t{48}, std::size_t{49}}) {
    SCOPED_TRACE(bytes);
    // Opening a pipe blocks until the other end is opened too, so the writer needs a thread of its
    // own. It uses the path and the byte count by reference, which is why it must end within this
    // round of the loop.
    std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << std::string(bytes, '\x01'); });
    RawImage image;
    std::string error;
    const int read = ReadRawImage(pipe, "cube", 3, 2, 4, "channels", "-x, -y and -c", image, error);
    // Joined before any assertion: ASSERT_EQ returns from the test on failure, and destroying a
    // thread that is still joinable ends the whole process.
    writer.join();
    if (bytes == 48) {
      ASSERT_EQ(read, 0) << error;
      // The last of the 24 values, index 5 * 4 + 3 = 23, made of bytes 46 and 47; it shows that
      // the pipe was read to its end.
      EXPECT_EQ(image.At(5, 3), 0x0101);
    } else {
      EXPECT_EQ(read, -1);
      EXPECT_EQ(error,
                "cube file " + pipe +
                    " is longer than 3 x 2 pixels of 4 channels: 48 bytes needed, more found; check -x, -y and -c\n");
    }
  }
}

TEST(RawFiles, CountIsTakenOnlyFromARegularFileOfFewUnits) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("folder"));
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // 65 units, one more than the 64 allowed: 65 * 40 = 2600 bytes, a whole multiple, so only the
  // limit can refuse it.
  WriteBytes(dir.File("many.raw"), std::vector<unsigned char>(65 * 40, 0));
  const std::pair<std::string, std::string> kCases[] = {
      {dir.File("folder"), " could not be opened\n"},
      // Refused without opening it: that would wait for a writer.
      {dir.File("pipe"), " is not a regular file, so its size cannot tell the count; give the count with -n\n"},
      {dir.File("many.raw"),
       " has 2600 bytes, 65 times 4 x 5 pixels of one 16-bit value, more than the 64 components shown; check the "
       "sizes or give the count with -n\n"},
  };
  for (const auto& [path, tail] : kCases) {
    SCOPED_TRACE(path);
    int count = 0;
    std::string error;
    EXPECT_EQ(CountUnits(path, "abundance", 40, "4 x 5 pixels of one 16-bit value", count, error), -1);
    EXPECT_EQ(error, "abundance file " + path + tail);
  }
}

}  // namespace
}  // namespace view
