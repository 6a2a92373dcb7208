#include "unmix/driver/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"

namespace unmix {
namespace {

using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteBytes;
using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t kPlentyOfMemory = std::uint64_t{1} << 40;

// A run in this process on the real file system.
struct InProcess {
  int status;
  std::string out;
};

InProcess RunHere(const std::string& args, platform::FileSystem& files = platform::RealFiles(),
                  std::uint64_t memory = kPlentyOfMemory) {
  platform::StringConsole console;
  RunEnvironment env{console, files, memory};
  const int status = RunUnmix(platform::WidenUtf8("Tolvaran " + args), env);
  return {status, console.Text()};
}

bool AllZero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// A default-sized cube with something in it, so zeros in the output come
// from the method, not from the input.
Bytes DefaultCube() {
  Bytes bytes(512u * 512 * 32 * 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) bytes[i] = static_cast<unsigned char>(i / 64);
  return bytes;
}

TEST(Run, DefaultsOnAFullSizeCube) {
  TempDir dir;
  const std::string cube = dir.File("cube.raw");
  WriteBytes(cube, DefaultCube());
  const std::string out = dir.File("out.raw");
  const std::string spectra = dir.File("spectra.raw");

  auto result = RunProgram(TOLVARAN_EXE, {cube, out});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadBytes(out).size(), 1048576u);

  // Method 6 is the default and solves nothing: the abundances stay zero.
  result = RunProgram(TOLVARAN_EXE, {"-u", "6", "-s", spectra, cube, out});
  EXPECT_EQ(result.status, 0);
  const Bytes written = ReadBytes(out);
  EXPECT_EQ(written.size(), 1048576u);
  EXPECT_TRUE(AllZero(written));
  EXPECT_EQ(ReadBytes(spectra).size(), 512u);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "out.raw", "spectra.raw"}));
}

TEST(Run, OnePixelCube) {
  TempDir dir;
  WriteBytes(dir.File("cube.raw"), Bytes(64, 0x10));
  // Five components run no search, so nothing is printed.
  const auto result = RunHere("-x1 -y1 -n5 " + dir.File("cube.raw") + " " + dir.File("out.raw"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadBytes(dir.File("out.raw")), Bytes(10, 0));
}

TEST(Run, CountsAboveFourRunNoSearchAndWriteZeros) {
  TempDir dir;
  WriteBytes(dir.File("cube.raw"), Bytes(3u * 2 * 3 * 2, 0x22));
  const auto result =
      RunHere("-n5 -c3 -x3 -y2 -s " + dir.File("s.raw") + " " + dir.File("cube.raw") + " " + dir.File("out.raw"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadBytes(dir.File("out.raw")), Bytes(3u * 2 * 5 * 2, 0));
  EXPECT_EQ(ReadBytes(dir.File("s.raw")), Bytes(3u * 5 * 8, 0));
}

TEST(Run, MissingInputWritesNothing) {
  TempDir dir;
  const std::string absent = dir.File("absent.raw");
  const auto result = RunProgram(TOLVARAN_EXE, {"-s", dir.File("s.raw"), absent, dir.File("out.raw")});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "input file " + absent + " could not be opened\n");
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Run, ShortInputWritesNothing) {
  TempDir dir;
  WriteBytes(dir.File("cube.raw"), Bytes(2u * 2 * 32 * 2 - 1, 0));
  const auto result = RunHere("-x2 -y2 " + dir.File("cube.raw") + " " + dir.File("out.raw"));
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "input file " + dir.File("cube.raw") + " is shorter than 2 x 2 pixels of 32 channels\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"cube.raw"});
}

// Sizes that cannot make a run are refused before the input is opened: the
// input named here does not exist, so a read would print its own message.
TEST(Run, SizesThatCannotMakeARun) {
  struct Row {
    const char* name;
    std::string args;
    std::string out;
  } const kRows[] = {
      {"zero_width", "-x0", "the image size must be positive: width 0, height 512, channels 32\n"},
      {"negative_height", "-y-3", "the image size must be positive: width 512, height -3, channels 32\n"},
      {"zero_channels", "-c0", "the image size must be positive: width 512, height 512, channels 0\n"},
      {"negative_channels", "-c-32 -n5", "the image size must be positive: width 512, height 512, channels -32\n"},
      {"zero_grey", "-m0", "the maximal grey value must be positive, not 0\n"},
      {"negative_grey", "-m-4096", "the maximal grey value must be positive, not -4096\n"},
      {"two_need_7", "-c6", "6 channels are too few to find 2 components: their bands need at least 7 channels\n"},
      {"three_need_10", "-n3 -c9",
       "9 channels are too few to find 3 components: their bands need at least 10 channels\n"},
      {"four_need_13", "-n4 -c12",
       "12 channels are too few to find 4 components: their bands need at least 13 channels\n"},
      {"estimate_needs_7", "-n0 -c6",
       "6 channels are too few to find 2 components: their bands need at least 7 channels\n"},
      {"bytes_past_counting", "-x2000000000 -y2000000000 -c2000000000",
       "the run needs more memory than can be counted for 2000000000 x 2000000000 pixels, 2000000000 channels and 2 "
       "components\n"},
  };
  TempDir dir;
  const std::string names = " " + dir.File("absent.raw") + " " + dir.File("out.raw");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto result = RunHere(row.args + names);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, row.out);
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Run, SizesAtTheEdgeAreAccepted) {
  struct Row {
    const char* name;
    std::string args;
    int channels;
    int components;
  } const kRows[] = {
      {"two_with_7", "-c7", 7, 2},           {"three_with_10", "-n3 -c10", 10, 3},
      {"four_with_13", "-n4 -c13", 13, 4},   {"five_with_1", "-n5 -c1", 1, 5},  // no search, so no bands to fill
      {"estimate_with_7", "-n-1 -c7", 7, 2},
  };
  TempDir dir;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    WriteBytes(dir.File("cube.raw"), Bytes(static_cast<std::size_t>(2 * 2 * row.channels * 2), 0));
    const auto result = RunHere(row.args + " -x2 -y2 " + dir.File("cube.raw") + " " + dir.File("out.raw"));
    EXPECT_EQ(result.status, 0);
    // The black cube leaves the search nothing to find, which it may say;
    // the sizes themselves are not refused.
    EXPECT_EQ(result.out.find("too few"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("must be positive"), std::string::npos) << result.out;
    EXPECT_EQ(ReadBytes(dir.File("out.raw")).size(), static_cast<std::size_t>(2 * 2 * row.components * 2));
  }
}

TEST(Run, TooLittleMemoryIsRefusedBeforeReading) {
  TempDir dir;
  const auto result = RunHere(dir.File("absent.raw") + " " + dir.File("out.raw"), platform::RealFiles(), 16u << 20);
  EXPECT_EQ(result.status, -1);
  const std::string& text = result.out;
  EXPECT_EQ(text.rfind("the run needs ", 0), 0u) << text;
  const std::string tail =
      " MiB of memory for 512 x 512 pixels, 32 channels and 2 components, but only 16 MiB are available\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(dir.Entries().empty());
}

// The band partition's lists hold up to 2^18 candidates and its tables grow
// with the square of the channel count: 32 x 32 pixels of 400 channels with
// four components count about 45 MiB for it on top of about 67 MiB for the
// rest, so 96 MiB is refused only because the band search is counted.
TEST(Run, MemoryCheckCountsTheBandSearch) {
  const char* const kArgs[] = {"-x32 -y32 -c400 -n4", "-x32 -y32 -c400 -n0"};
  TempDir dir;
  for (const char* args : kArgs) {
    SCOPED_TRACE(args);
    const auto result = RunHere(std::string(args) + " " + dir.File("absent.raw") + " " + dir.File("out.raw"),
                                platform::RealFiles(), std::uint64_t{96} << 20);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out.rfind("the run needs ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find(" but only 96 MiB are available\n"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Run, FailedSpectraWriteStillWritesTheOutput) {
  test_support::FakeFiles files;
  files.files[L"cube"] = Bytes(2u * 2 * 32 * 2, 0);
  files.unopenable.insert(L"spectra");
  const auto result = RunHere("-x2 -y2 -n5 -s spectra cube out", files);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "output file spectra could not be opened\n");
  EXPECT_EQ(files.files[L"out"], Bytes(40, 0));
}

TEST(Run, FailedOutputWriteKeepsTheEarlierFile) {
  test_support::FakeFiles files;
  files.files[L"cube"] = Bytes(2u * 2 * 32 * 2, 0);
  files.files[L"out"] = Bytes(3, 0xAB);
  files.writeLimit = 7;
  const auto result = RunHere("-x2 -y2 -n5 cube out", files);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "output file out could not be written completely; any earlier file of that name is unchanged\n");
  EXPECT_EQ(files.files[L"out"], Bytes(3, 0xAB));
}

// The output is opened before the work: a name that cannot be written is
// told before the cube is even read, and with nothing else to write the run
// ends there (the cube here is missing, which a read would report).
TEST(Run, UnopenableOutputEndsBeforeTheWork) {
  test_support::FakeFiles files;
  files.unopenable.insert(L"out");
  const auto result = RunHere("-x2 -y2 -n5 absent out", files);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "output file out could not be opened\n");
  EXPECT_EQ(files.outputsOpened, 0);
}

// The replace found the output name leading to the input by then: the
// input-file message, not the write failure, and nothing written.
TEST(Run, ReplaceHeldBackForTheInput) {
  test_support::FakeFiles files;
  files.files[L"cube"] = Bytes(2u * 2 * 32 * 2, 0);
  files.holdBackCommit = true;
  const auto result = RunHere("-x2 -y2 -n5 -s spectra cube out", files);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "output file spectra is the input file cube; choose another name\n"
            "output file out is the input file cube; choose another name\n");
  EXPECT_EQ(files.files.size(), 1u);
}

// The real executable with a cap on file sizes: the write fails with the
// disk "full", the earlier output stays as it was, and no temporary file is
// left behind.
TEST(Run, FileSizeLimitLeavesTheEarlierOutput) {
  TempDir dir;
  const std::string cube = dir.File("cube.raw");
  WriteBytes(cube, Bytes(64u * 64 * 32 * 2, 0));
  const std::string out = dir.File("out.raw");
  const Bytes earlier(1000, 0xEE);
  WriteBytes(out, earlier);
  // Big enough to read nothing into, too small for the 40960-byte output.
  const auto result = RunProgram(TOLVARAN_EXE, {"-x64", "-y64", "-n5", cube, out}, 4096);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out,
            "output file " + out + " could not be written completely; any earlier file of that name is unchanged\n");
  EXPECT_EQ(ReadBytes(out), earlier);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "out.raw"}));
}

TEST(Run, FullDeviceFailsTheRun) {
  TempDir dir;
  const std::string cube = dir.File("cube.raw");
  WriteBytes(cube, Bytes(2u * 2 * 32 * 2, 0));
  const auto result = RunProgram(TOLVARAN_EXE, {"-x2", "-y2", "-n5", cube, "/dev/full"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out,
            "output file /dev/full could not be written completely; any earlier file of that name is unchanged\n");
}

TEST(Run, LinkedOutputIsWrittenThrough) {
  TempDir dir;
  const std::string cube = dir.File("cube.raw");
  WriteBytes(cube, Bytes(2u * 2 * 32 * 2, 0));
  WriteBytes(dir.File("target.raw"), Bytes(1000, 0xEE));
  std::filesystem::create_symlink("target.raw", dir.File("link.raw"));
  const auto result = RunProgram(TOLVARAN_EXE, {"-x2", "-y2", cube, dir.File("link.raw")});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.raw")));
  EXPECT_EQ(ReadBytes(dir.File("target.raw")), Bytes(16, 0));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "link.raw", "target.raw"}));
}

// The user's cube must survive a mistyped command line: the output or the
// spectra file naming the input is refused before anything is written.
TEST(Run, InputNamedAsAnOutputIsRefused) {
  TempDir dir;
  const std::string cube = dir.File("cube.raw");
  const Bytes bytes(2u * 2 * 32 * 2, 0x33);
  WriteBytes(cube, bytes);
  std::filesystem::create_symlink("cube.raw", dir.File("link.raw"));
  struct Row {
    const char* name;
    std::string args;
    std::string out;
  } const kRows[] = {
      {"output", cube + " " + cube, "output file " + cube + " is the input file " + cube + "; choose another name\n"},
      {"spectra", "-s " + cube + " " + cube + " " + dir.File("out.raw"),
       "output file " + cube + " is the input file " + cube + "; choose another name\n"},
      {"output_through_link", cube + " " + dir.File("link.raw"),
       "output file " + dir.File("link.raw") + " is the input file " + cube + "; choose another name\n"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto result = RunHere("-x2 -y2 " + row.args);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(ReadBytes(cube), bytes);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "link.raw"}));
  }
}

}  // namespace
}  // namespace unmix
