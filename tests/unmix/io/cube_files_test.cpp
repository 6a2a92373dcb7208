#include "unmix/io/cube_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/wide_text.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"

namespace unmix {
namespace {

using test_support::CubeBytes;
using test_support::FakeFiles;
using Bytes = std::vector<unsigned char>;

UnmixParams Dims(int width, int height, int channels) {
  UnmixParams params;
  SetDefaults(params);
  params.width = width;
  params.height = height;
  params.channels = channels;
  return params;
}

class CubeFilesTest : public ::testing::Test {
 protected:
  platform::StringConsole console;
  MessageSink sink{console};
  FakeFiles files;
};

// Low byte first: 0x70, 0x11 gives 0x1170, which is 4464. The caller makes sure that at + 1 lies
// inside the bytes.
std::uint16_t Le16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The bits are assembled from the highest byte down, so the result does not depend on the byte
// order of the machine. memcpy then moves them into a double without breaking the aliasing rules.
double LeDouble(const Bytes& bytes, std::size_t at) {
  std::uint64_t bits = 0;
  for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[at + static_cast<std::size_t>(b)];
  double value = 0;
  std::memcpy(&value, &bits, 8);
  return value;
}

TEST_F(CubeFilesTest, ReadsOnePixelOfThirtyTwoChannelsFromSixtyFourBytes) {
  std::vector<std::uint16_t> values(32);
  for (int c = 0; c < 32; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(1000 + c);
  values[31] = 65535;  // the largest value arrives unscaled
  files.files[L"cube"] = CubeBytes(values);
  ASSERT_EQ(files.files[L"cube"].size(), 64u);
  const UnmixParams params = Dims(1, 1, 32);
  PlaneSet planes = AllocPlaneSet(32, 1);
  ASSERT_EQ(ReadCube(files, L"cube", planes, params, sink), 0);
  for (int c = 0; c < 31; ++c) EXPECT_EQ(planes[c][0], 1000.0 + c) << "channel " << c;
  EXPECT_EQ(planes[31][0], 65535.0);
  EXPECT_EQ(console.Text(), "");
}

TEST_F(CubeFilesTest, PixelsRunLineByLineAndExtraBytesAreIgnored) {
  // 3 x 2 pixels, 2 channels: value = 100 * line + 10 * column + channel.
  std::vector<std::uint16_t> values;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 2; ++c) values.push_back(static_cast<std::uint16_t>(100 * y + 10 * x + c));
  Bytes bytes = CubeBytes(values);
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0x12});  // trailing garbage, odd length
  files.files[L"cube"] = bytes;
  const UnmixParams params = Dims(3, 2, 2);
  PlaneSet planes = AllocPlaneSet(2, 6);
  ASSERT_EQ(ReadCube(files, L"cube", planes, params, sink), 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(planes[c][y * 3 + x], 100.0 * y + 10.0 * x + c);
}

TEST_F(CubeFilesTest, LineHookSeesEveryLineOfEveryChannelInChannelOrder) {
  // 3 x 4 pixels, 3 channels; value = 100 * line + 10 * column + channel.
  std::vector<std::uint16_t> values;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) values.push_back(static_cast<std::uint16_t>(100 * y + 10 * x + c));
  files.files[L"cube"] = CubeBytes(values);
  const UnmixParams params = Dims(3, 4, 3);
  PlaneSet planes = AllocPlaneSet(3, 12);
  std::mutex mutex;
  std::vector<std::vector<int>> channelsOfLine(4);
  int wrong = 0;
  ASSERT_EQ(ReadCube(files, L"cube", planes, params, sink,
                     [&](std::int64_t line, int channel, const double* seen) {
                       const std::lock_guard<std::mutex> lock(mutex);
                       channelsOfLine[static_cast<std::size_t>(line)].push_back(channel);
                       const double start = 100.0 * static_cast<double>(line) + channel;
                       for (int x = 0; x < 3; ++x) wrong += seen[x] != start + 10.0 * x;
                     }),
            0);
  EXPECT_EQ(wrong, 0);
  for (const auto& seen : channelsOfLine) EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(CubeFilesTest, LineHookExceptionOnAWorkerReachesTheCaller) {
  // Lines enough for several pieces on two workers. The hook fails on the
  // helper thread, as an allocation in it could; the calling thread waits
  // for that on its first line, so both take part.
  const int width = 256;
  const int height = 1024;
  const auto pixels = static_cast<std::size_t>(width) * height;
  files.files[L"cube"] = CubeBytes(std::vector<std::uint16_t>(pixels, 7));
  const UnmixParams params = Dims(width, height, 1);
  PlaneSet planes = AllocPlaneSet(1, static_cast<std::int64_t>(pixels));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> failed{false};
  bool waited = false;
  const auto hook = [&](std::int64_t, int, const double*) {
    if (std::this_thread::get_id() != caller) {
      failed = true;
      throw std::bad_alloc();
    }
    for (int ms = 0; !waited && !failed && ms < 10000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waited = true;
  };
  platform::SetWorkerLimit(2);
  EXPECT_THROW((void)ReadCube(files, L"cube", planes, params, sink, hook), std::bad_alloc);
  // The workers are free again for the next read.
  EXPECT_EQ(ReadCube(files, L"cube", planes, params, sink), 0);
  platform::SetWorkerLimit(0);
  EXPECT_EQ(std::count(planes[0], planes[0] + pixels, 7.0), static_cast<std::ptrdiff_t>(pixels));
  EXPECT_EQ(console.Text(), "");
}

TEST_F(CubeFilesTest, ShortFileKeepsTheCompleteLinesAndFails) {
  // 2 x 3 pixels, 1 channel; the file holds line 0, line 1, and half of line 2.
  files.files[L"short.raw"] = CubeBytes({1, 2, 3, 4, 5});
  const UnmixParams params = Dims(2, 3, 1);
  PlaneSet planes = AllocPlaneSet(1, 6);
  EXPECT_EQ(ReadCube(files, L"short.raw", planes, params, sink), -1);
  EXPECT_EQ(std::vector<double>(planes[0], planes[0] + 6), (std::vector<double>{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(console.Text(), "input file short.raw is shorter than 2 x 3 pixels of 1 channel\n");
}

TEST_F(CubeFilesTest, MissingInputPrintsItsName) {
  const UnmixParams params = Dims(1, 1, 1);
  PlaneSet planes = AllocPlaneSet(1, 1);
  EXPECT_EQ(ReadCube(files, L"nowhere/\u00e9t\u00e9.raw", planes, params, sink), -1);
  EXPECT_EQ(console.Text(), "input file nowhere/\xc3\xa9t\xc3\xa9.raw could not be opened\n");
}

// The results are those of truncating to a signed 64-bit integer and keeping its low 16 bits:
// 70000.9 becomes 70000 - 65536 = 4464, and -1.5 becomes -1, all ones. NaN, infinity and 2^63 do
// not fit such an integer and must give 0.
TEST(OutputValue, TruncatesTowardZeroAndKeepsTheLow16Bits) {
  const double kTwo63 = 9223372036854775808.0;
  struct Row {
    const char* name;
    double value;
    std::uint16_t expected;
  } const kRows[] = {
      {"fraction_dropped", 123.9, 123},
      {"just_below_top", 65535.7, 65535},
      {"wraps_at_65536", 65536.0, 0},
      {"wraps_above", 70000.9, 4464},
      {"small_negative_is_zero", -0.5, 0},
      {"minus_one_is_all_ones", -1.5, 65535},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 0},
      {"plus_2_63", kTwo63, 0},
      {"minus_2_63", -kTwo63, 0},
      {"infinity", std::numeric_limits<double>::infinity(), 0},
      // 2^63 - 1024, the largest double below 2^63: its low 16 bits are 0xFC00.
      {"just_below_2_63", std::nextafter(kTwo63, 0.0), 0xFC00},
      {"just_above_minus_2_63", -std::nextafter(kTwo63, 0.0), 0x0400},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToOutputValue(row.value), row.expected);
  }
}

TEST_F(CubeFilesTest, AbundancesAreWrittenPixelByPixelLittleEndian) {
  // 2 x 1 pixels, 2 components; the conversion applies on the way out.
  UnmixParams params = Dims(2, 1, 2);
  PlaneSet planes = AllocPlaneSet(2, 2);
  planes[0][0] = 123.9;
  planes[1][0] = 70000.9;
  planes[0][1] = -1.5;
  planes[1][1] = 258.0;
  ASSERT_EQ(WriteAbundances(files, L"out", planes, params, params.channels, sink), 0);
  EXPECT_EQ(files.files[L"out"], (Bytes{123, 0, 0x70, 0x11, 0xFF, 0xFF, 0x02, 0x01}));
  EXPECT_EQ(console.Text(), "");
}

TEST_F(CubeFilesTest, OnePixelTwoComponentOutputIsFourBytes) {
  UnmixParams params = Dims(1, 1, 2);
  PlaneSet planes = AllocPlaneSet(2, 1);
  ASSERT_EQ(WriteAbundances(files, L"out", planes, params, params.channels, sink), 0);
  EXPECT_EQ(files.files[L"out"].size(), 4u);
}

TEST_F(CubeFilesTest, SpectraFileHoldsChannelRowsOfComponentDoubles) {
  PlaneSet spectra = AllocPlaneSet(32, 3);
  for (int c = 0; c < 32; ++c)
    for (int k = 0; k < 3; ++k) spectra[c][k] = c + k / 4.0 - 1e-300 * k;
  ASSERT_EQ(WriteSpectra(files, L"spectra", spectra, 32, 3, sink), 0);
  const Bytes& bytes = files.files[L"spectra"];
  ASSERT_EQ(bytes.size(), 768u);
  for (int c = 0; c < 32; ++c)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(LeDouble(bytes, static_cast<std::size_t>(c * 3 + k) * 8), spectra[c][k]) << c << "," << k;
}

struct WriteFailure {
  const char* name;
  std::int64_t writeLimit;
  bool failCommit;
};

// The first two rows fail while writing and the third only at the commit. Both writers must treat
// all of them alike.
const WriteFailure kWriteFailures[] = {
    {"disk_full_at_start", 0, false},
    {"disk_full_midway", 5, false},
    {"replace_refused", -1, true},
};

TEST_F(CubeFilesTest, FailedAbundanceWriteLeavesTheEarlierFile) {
  for (const WriteFailure& failure : kWriteFailures) {
    SCOPED_TRACE(failure.name);
    files = FakeFiles{};
    console.Clear();
    files.files[L"out"] = Bytes(10, 0xAB);
    files.writeLimit = failure.writeLimit;
    files.failCommit = failure.failCommit;
    UnmixParams params = Dims(2, 2, 2);
    PlaneSet planes = AllocPlaneSet(2, 4);
    EXPECT_EQ(WriteAbundances(files, L"out", planes, params, params.channels, sink), -1);
    EXPECT_EQ(files.files[L"out"], Bytes(10, 0xAB));
    EXPECT_EQ(files.outputsAbandoned, 1);
    EXPECT_EQ(console.Text(),
              "output file out could not be written completely; any earlier file of that name is unchanged\n");
  }
}

TEST_F(CubeFilesTest, FailedSpectraWriteLeavesTheEarlierFile) {
  for (const WriteFailure& failure : kWriteFailures) {
    SCOPED_TRACE(failure.name);
    files = FakeFiles{};
    console.Clear();
    files.writeLimit = failure.writeLimit;
    files.failCommit = failure.failCommit;
    PlaneSet spectra = AllocPlaneSet(4, 2);
    EXPECT_EQ(WriteSpectra(files, L"spectra", spectra, 4, 2, sink), -1);
    EXPECT_EQ(files.files.count(L"spectra"), 0u);  // nothing half-written appears
    EXPECT_EQ(console.Text(),
              "output file spectra could not be written completely; any earlier file of that name is unchanged\n");
  }
}

TEST_F(CubeFilesTest, UnopenableOutputsShareOneMessage) {
  files.unopenable.insert(L"locked");
  UnmixParams params = Dims(1, 1, 2);
  PlaneSet planes = AllocPlaneSet(2, 1);
  EXPECT_EQ(WriteAbundances(files, L"locked", planes, params, params.channels, sink), -1);
  EXPECT_EQ(WriteSpectra(files, L"locked", planes, 2, 1, sink), -1);
  EXPECT_EQ(console.Text(), "output file locked could not be opened\noutput file locked could not be opened\n");
}

// The real file system: an earlier, longer file is replaced whole.
TEST_F(CubeFilesTest, LongerEarlierFileLeavesNoStaleTail) {
  test_support::TempDir dir;
  const std::string path = dir.File("out.raw");
  test_support::WriteBytes(path, Bytes(1000, 0xEE));
  UnmixParams params = Dims(10, 10, 2);
  PlaneSet planes = AllocPlaneSet(2, 100);
  for (int i = 0; i < 100; ++i) planes[0][i] = i;
  ASSERT_EQ(WriteAbundances(platform::RealFiles(), platform::WidenUtf8(path), planes, params, params.channels, sink),
            0);
  const Bytes written = test_support::ReadBytes(path);
  ASSERT_EQ(written.size(), 400u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(Le16(written, i * 4), i);
    EXPECT_EQ(Le16(written, i * 4 + 2), 0);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator{}), 1);
}

}  // namespace
}  // namespace unmix
