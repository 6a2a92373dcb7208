// Bad input through the real executable: every row ends with a defined exit
// status, says what it refused or could not do, leaves complete output files
// or none, keeps earlier files intact when the run fails, leaves no
// temporary file behind and never writes a NaN into the spectra file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_text.h"
#include "support/expected_text.h"
#include "support/temp_dir.h"
#include "unmix/core/unmix_params.h"
#include "unmix/driver/command_line.h"
#include "unmix/engine/run_sizes.h"

namespace {

using test_support::Fill;
using test_support::MatchesMessage;
using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteBytes;
using Bytes = std::vector<unsigned char>;

const Bytes kEarlierOut(1000, 0xEE);
const Bytes kEarlierSpectra(24, 0xDD);

// "-n" and 3 give "-n3".
std::string Option(const char* flag, int value) {
  std::string option = flag;
  option += std::to_string(value);
  return option;
}

Bytes Cube(int width, int height, int channels, const std::function<std::uint16_t(int, int, int)>& value) {
  std::vector<std::uint16_t> values;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) values.push_back(value(x, y, c));
  return test_support::CubeBytes(values);
}

Bytes Constant(int width, int height, int channels, std::uint16_t value) {
  return Cube(width, height, channels, [value](int, int, int) { return value; });
}

// Uneven 12-bit values, so every stage has something to work on.
Bytes Noise(int width, int height, int channels) {
  std::uint32_t state = 12345;
  return Cube(width, height, channels, [&state](int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint16_t>((state >> 16) % 4096);
  });
}

// A 64 x 64 cube of 32 channels with three known components, from the sample generator.
const Bytes& Sample() {
  static const Bytes bytes = [] {
    TempDir dir;
    // Into folders not made yet: the generator makes them.
    const std::string folder = dir.File("new/sample");
    const auto made = RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", "64", "-y", "64", "-n", "3", folder});
    EXPECT_EQ(made.status, 0) << made.out;
    return ReadBytes(folder + "/cube.raw");
  }();
  return bytes;
}

// A 32 x 32 cube of 256 channels with four known components, from the sample generator.
const Bytes& ManyChannelSample() {
  static const Bytes bytes = [] {
    TempDir dir;
    const auto made =
        RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", "32", "-y", "32", "-c", "256", "-n", "4", dir.Path().string()});
    EXPECT_EQ(made.status, 0) << made.out;
    return ReadBytes(dir.File("cube.raw"));
  }();
  return bytes;
}

// A square two-component sample of the given side, from the sample generator.
Bytes TwoComponentSample(int side) {
  TempDir dir;
  const auto made = RunProgram(
      MAKE_SAMPLE_CUBE_EXE, {"-x", std::to_string(side), "-y", std::to_string(side), "-n", "2", dir.Path().string()});
  EXPECT_EQ(made.status, 0) << made.out;
  return ReadBytes(dir.File("cube.raw"));
}

// What a name in the folder must be after the run.
struct FileAfter {
  enum Kind {
    kKept,     // the bytes it had before the run
    kWritten,  // written by the run: exact size
    kZeros,    // written, every byte 0
    kSpectra,  // written spectra: exact size, no NaN
    kFolder,
    kLink,  // a symbolic link to `target`, not replaced by a file
    kFifo,
  };
  std::string name;
  Kind kind;
  std::int64_t size = 0;
  std::string target = {};
};

FileAfter Kept(std::string name) { return {std::move(name), FileAfter::kKept}; }
FileAfter Written(std::string name, std::int64_t size) { return {std::move(name), FileAfter::kWritten, size}; }
FileAfter Zeros(std::string name, std::int64_t size) { return {std::move(name), FileAfter::kZeros, size}; }
FileAfter Spectra(std::string name, std::int64_t size) { return {std::move(name), FileAfter::kSpectra, size}; }
FileAfter Folder(std::string name) { return {std::move(name), FileAfter::kFolder}; }
FileAfter Link(std::string name, std::string target) {
  return {std::move(name), FileAfter::kLink, 0, std::move(target)};
}
FileAfter Fifo(std::string name) { return {std::move(name), FileAfter::kFifo}; }
FileAfter Pipe(std::string name) { return Fifo(std::move(name)); }

struct Row {
  std::string name;
  // Puts the row's files into its folder (given with a trailing slash).
  std::function<void(const std::string& dir)> setup;
  std::vector<std::string> args;
  int status;
  // The exact standard output; none where a stage's notices are not the
  // point, and then no refusal or file message may appear.
  std::optional<std::string> out;
  // The folder's whole content afterwards.
  std::vector<FileAfter> files;
  std::int64_t fileSizeLimit = -1;
  // A program the run goes through (setpriv to run as another user).
  std::vector<std::string> runThrough = {};
  // Further checks on the folder after the run.
  std::function<void(const std::string& dir)> after = nullptr;
  // Standard output a pipe whose reader has quit before the run.
  bool stdoutReaderGone = false;
};

// Texts a run that should go through must not print.
const char* const kRefusals[] = {
    "Tolvaran.exe <options>", "could not",         "must be positive", "too few to find",
    "the run needs",          "not enough memory", "is shorter",       "is the input file",
};

bool HasNaN(const Bytes& doubles) {
  for (std::size_t i = 0; i + 8 <= doubles.size(); i += 8) {
    double value = 0;
    std::memcpy(&value, doubles.data() + i, 8);
    if (std::isnan(value)) return true;
  }
  return false;
}

void Check(const Row& row) {
  SCOPED_TRACE(row.name);
  TempDir temp;
  const std::string dir = temp.Path().string() + "/";
  if (row.setup) row.setup(dir);
  std::map<std::string, Bytes> before;
  std::error_code loop;  // a link loop is no file to keep
  for (const std::string& name : temp.Entries())
    if (std::filesystem::is_regular_file(dir + name, loop)) before[name] = ReadBytes(dir + name);

  std::vector<std::string> args(row.runThrough.begin() + (row.runThrough.empty() ? 0 : 1), row.runThrough.end());
  if (!row.runThrough.empty()) args.push_back(TOLVARAN_EXE);
  for (const std::string& arg : row.args) args.push_back(Fill(arg, dir));
  // Run in the row's folder, so names without a folder land there too.
  const std::filesystem::path caller = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  test_support::RunOptions options;
  options.fileSizeLimit = row.fileSizeLimit;
  options.stdoutReaderGone = row.stdoutReaderGone;
  const auto result = RunProgram(row.runThrough.empty() ? TOLVARAN_EXE : row.runThrough.front(), args, options);
  std::filesystem::current_path(caller);
  if (row.after) row.after(dir);

  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.err, "");
  if (row.out) {
    const std::string expected = Fill(*row.out, dir);
    EXPECT_TRUE(MatchesMessage(result.out, expected)) << "printed:  " << result.out << "expected: " << expected;
  } else {
    for (const char* refusal : kRefusals) EXPECT_EQ(result.out.find(refusal), std::string::npos) << result.out;
  }

  std::vector<std::string> expectedNames;
  for (const FileAfter& file : row.files) expectedNames.push_back(file.name);
  std::sort(expectedNames.begin(), expectedNames.end());
  // Also shows that no temporary file was left behind.
  EXPECT_EQ(temp.Entries(), expectedNames);
  for (const FileAfter& file : row.files) {
    SCOPED_TRACE(file.name);
    const std::string path = dir + file.name;
    if (file.kind == FileAfter::kFolder) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
      continue;
    }
    if (file.kind == FileAfter::kLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink(path, error).string(), file.target);
      continue;
    }
    if (file.kind == FileAfter::kFifo) {
      EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path)));
      continue;
    }
    const Bytes bytes = ReadBytes(path);
    switch (file.kind) {
      case FileAfter::kKept:
        ASSERT_EQ(before.count(file.name), 1u) << "not there before the run";
        EXPECT_TRUE(bytes == before[file.name]) << "changed by the run";
        break;
      case FileAfter::kZeros:
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }));
        [[fallthrough]];
      case FileAfter::kWritten: EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), file.size); break;
      case FileAfter::kSpectra:
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), file.size);
        EXPECT_FALSE(HasNaN(bytes));
        break;
      case FileAfter::kFolder:
      case FileAfter::kLink:
      case FileAfter::kFifo: break;
    }
  }
}

// A folder with a cube and earlier result files that a failed run must keep.
std::function<void(const std::string&)> WithCube(Bytes cube) {
  return [cube = std::move(cube)](const std::string& dir) {
    WriteBytes(dir + "cube.raw", cube);
    WriteBytes(dir + "out.raw", kEarlierOut);
    WriteBytes(dir + "s.raw", kEarlierSpectra);
  };
}

const std::vector<FileAfter> kAllKept = {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw")};
const std::string kShort2x2 = "input file {d}cube.raw is shorter than 2 x 2 pixels of 32 channels\n";

TEST(BadInput, FilesAndSizes) {
  const Bytes cube2x2 = Noise(2, 2, 32);
  const std::vector<std::string> smallRun = {"-x2", "-y2", "-n5", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"};
  const auto withArgs = [](std::vector<std::string> front, std::vector<std::string> names) {
    front.insert(front.end(), names.begin(), names.end());
    return front;
  };
  const Row kRows[] = {
      // Input.
      {"missing_input",
       nullptr,
       {"-s", "{d}s.raw", "{d}absent.raw", "{d}out.raw"},
       255,
       "input file {d}absent.raw could not be opened\n",
       {}},
      {"folder_as_input",
       [](const std::string& dir) { std::filesystem::create_directory(dir + "in"); },
       {"-x2", "-y2", "-s", "{d}s.raw", "{d}in", "{d}out.raw"},
       255,
       "input file {d}in could not be opened\n",
       {Folder("in")}},
      {"empty_cube", WithCube({}), withArgs({"-x2", "-y2", "-s", "{d}s.raw"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       kShort2x2, kAllKept},
      {"cube_short_by_one_byte", WithCube(Bytes(cube2x2.begin(), cube2x2.end() - 1)),
       withArgs({"-x2", "-y2", "-s", "{d}s.raw"}, {"{d}cube.raw", "{d}out.raw"}), 255, kShort2x2, kAllKept},
      {"default_cube_short_by_one_byte",
       WithCube(Bytes(512u * 512 * 32 * 2 - 1, 0x01)),
       {"-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       255,
       "input file {d}cube.raw is shorter than 512 x 512 pixels of 32 channels\n",
       kAllKept},

      // Output.
      {"output_folder_missing",
       WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5", "-s", "{d}s.raw"}, {"{d}cube.raw", "{d}absent/out.raw"}),
       255,
       "output file {d}absent/out.raw could not be opened\n",
       {Kept("cube.raw"), Kept("out.raw"), Zeros("s.raw", 32 * 5 * 8)}},
      {"spectra_folder_missing",
       WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5", "-s", "{d}absent/s.raw"}, {"{d}cube.raw", "{d}out.raw"}),
       255,
       "output file {d}absent/s.raw could not be opened\n",
       {Kept("cube.raw"), Zeros("out.raw", 2 * 2 * 5 * 2), Kept("s.raw")}},
      {"output_is_a_folder",
       [cube2x2](const std::string& dir) {
         WriteBytes(dir + "cube.raw", cube2x2);
         std::filesystem::create_directory(dir + "out");
       },
       withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "{d}out"}),
       255,
       "output file {d}out could not be opened\n",
       {Kept("cube.raw"), Folder("out")}},
      {"output_name_ends_in_a_slash", WithCube(cube2x2), withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "{d}new/"}),
       255, "output file {d}new/ could not be opened\n", kAllKept},
      {"output_on_a_full_device", WithCube(cube2x2), withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "/dev/full"}), 255,
       "output file /dev/full could not be written completely; any earlier file of that name is unchanged\n", kAllKept},
      {"spectra_on_a_full_device",
       WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5", "-s", "/dev/full"}, {"{d}cube.raw", "{d}out.raw"}),
       255,
       "output file /dev/full could not be written completely; any earlier file of that name is unchanged\n",
       {Kept("cube.raw"), Zeros("out.raw", 40), Kept("s.raw")}},
      // A file-size limit stands in for a full disk: the output (40960
      // bytes) does not fit, the spectra file (1280 bytes) does.
      {"disk_full_for_the_output",
       WithCube(Constant(64, 64, 32, 7)),
       {"-x64", "-y64", "-n5", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       255,
       "output file {d}out.raw could not be written completely; any earlier file of that name is unchanged\n",
       {Kept("cube.raw"), Kept("out.raw"), Zeros("s.raw", 32 * 5 * 8)},
       4096},
      {"disk_full_for_both",
       WithCube(Constant(64, 64, 32, 7)),
       {"-x64", "-y64", "-n5", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       255,
       "output file {d}s.raw could not be written completely; any earlier file of that name is unchanged\n"
       "output file {d}out.raw could not be written completely; any earlier file of that name is unchanged\n",
       kAllKept,
       1000},

      // The input named as an output would destroy the cube.
      {"input_as_output", WithCube(cube2x2), withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "{d}cube.raw"}), 255,
       "output file {d}cube.raw is the input file {d}cube.raw; choose another name\n", kAllKept},
      {"input_as_spectra", WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5", "-s", "{d}cube.raw"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "output file {d}cube.raw is the input file {d}cube.raw; choose another name\n", kAllKept},
      {"input_as_output_spelt_otherwise", WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "{d}./cube.raw"}), 255,
       "output file {d}./cube.raw is the input file {d}cube.raw; choose another name\n", kAllKept},
      {"input_as_output_through_a_link",
       [cube2x2](const std::string& dir) {
         WriteBytes(dir + "cube.raw", cube2x2);
         std::filesystem::create_symlink("cube.raw", dir + "link.raw");
       },
       withArgs({"-x2", "-y2", "-n5"}, {"{d}cube.raw", "{d}link.raw"}),
       255,
       "output file {d}link.raw is the input file {d}cube.raw; choose another name\n",
       {Kept("cube.raw"), Kept("link.raw")}},
      {"input_as_output_hard_link",
       [cube2x2](const std::string& dir) {
         WriteBytes(dir + "cube.raw", cube2x2);
         std::filesystem::create_hard_link(dir + "cube.raw", dir + "same.raw");
       },
       withArgs({"-x2", "-y2", "-n5"}, {"{d}same.raw", "{d}cube.raw"}),
       255,
       "output file {d}cube.raw is the input file {d}same.raw; choose another name\n",
       {Kept("cube.raw"), Kept("same.raw")}},

      // The output named as the spectra file: the later write would replace
      // the earlier one, existing or not.
      {"spectra_as_output", WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-n5", "-s", "{d}out.raw"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "spectra file {d}out.raw is the output file {d}out.raw; choose another name\n", kAllKept},
      {"spectra_as_output_spelt_otherwise_not_there_yet",
       [cube2x2](const std::string& dir) { WriteBytes(dir + "cube.raw", cube2x2); },
       withArgs({"-x2", "-y2", "-n5", "-s", "{d}new.raw"}, {"{d}cube.raw", "{d}./new.raw"}),
       255,
       "spectra file {d}new.raw is the output file {d}./new.raw; choose another name\n",
       {Kept("cube.raw")}},

      // Sizes, refused before the cube is read (it is too short for them
      // all, which reading would report) and before anything is allocated.
      {"too_large_for_memory", WithCube(cube2x2), withArgs({"-x100000", "-y100000"}, {"{d}cube.raw", "{d}out.raw"}),
       255,
       "the run needs {n} MiB of memory for 100000 x 100000 pixels, 32 channels and 2 components, but only {n} MiB "
       "are available\n",
       kAllKept},
      {"too_many_components_for_memory", WithCube(cube2x2),
       withArgs({"-x64", "-y64", "-n2147483647"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "the run needs {n} MiB of memory for 64 x 64 pixels, 32 channels and 2147483647 components, but only {n} MiB "
       "are available\n",
       kAllKept},
      {"past_counting", WithCube(cube2x2),
       withArgs({"-x2000000000", "-y2000000000", "-c2000000000"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "the run needs more memory than can be counted for 2000000000 x 2000000000 pixels, 2000000000 channels and 2 "
       "components\n",
       kAllKept},
      // The grey scale divides: 0 would give infinities and NaN.
      {"grey_scale_0", WithCube(cube2x2), withArgs({"-x2", "-y2", "-m0"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "the maximal grey value must be positive, not 0\n", kAllKept},
      {"grey_scale_negative", WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-m", "-4096", "-s", "{d}s.raw"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "the maximal grey value must be positive, not -4096\n", kAllKept},
      {"grey_scale_most_negative", WithCube(cube2x2),
       withArgs({"-x2", "-y2", "-m-2147483648"}, {"{d}cube.raw", "{d}out.raw"}), 255,
       "the maximal grey value must be positive, not -2147483648\n", kAllKept},

      // A good small run for contrast: everything written, nothing printed.
      {"small_run_writes_both",
       WithCube(cube2x2),
       smallRun,
       0,
       "",
       {Kept("cube.raw"), Zeros("out.raw", 40), Zeros("s.raw", 32 * 5 * 8)}},
  };
  for (const Row& row : kRows) Check(row);
}

// Cubes without any structure: the search finds nothing and says why, and
// the files are written full of zeros whatever the method.
TEST(BadInput, FlatCubes) {
  struct Flat {
    const char* name;
    std::uint16_t value;
    std::string out;
  } const kFlats[] = {
      {"all_zero", 0,
       "no sampled pixel is brighter than the brightness threshold: the bands cannot be chosen and no component "
       "spectra are found\n"},
      {"all_saturated", 65535,
       "no band partition separates the bright samples (every candidate scores 0): no component spectra found\n"},
      {"saturated_at_the_grey_scale", 4095,
       "no band partition separates the bright samples (every candidate scores 0): no component spectra found\n"},
      {"constant", 1000,
       "no band partition separates the bright samples (every candidate scores 0): no component spectra found\n"},
  };
  for (const Flat& flat : kFlats) {
    for (int components : {0, 2, 3, 4}) {
      for (int method : {0, 1, 2, 3}) {
        const int k = components == 0 ? 2 : components;
        std::string out = flat.out;
        if (components == 0 && flat.value == 0)
          out =
              "no sampled pixel is brighter than the brightness threshold: the number of components cannot be "
              "estimated and 2 are assumed\n" +
              out;
        Check({std::string(flat.name) + "_n" + std::to_string(components) + "_u" + std::to_string(method),
               WithCube(Constant(16, 16, 32, flat.value)),
               {"-x16", "-y16", Option("-n", components), Option("-u", method), "-s", "{d}s.raw", "{d}cube.raw",
                "{d}out.raw"},
               0,
               out,
               {Kept("cube.raw"), Zeros("out.raw", 16 * 16 * k * 2), Zeros("s.raw", 32 * k * 8)}});
      }
    }
  }
}

// Cubes smaller than the search's regions and sampling grid.
TEST(BadInput, TinyCubes) {
  for (int side : {1, 2, 3, 5}) {
    for (int components : {0, 2, 3, 4, 5}) {
      for (int method : {0, 1, 2, 3}) {
        const int k = components == 0 ? 2 : components;  // the estimate of a tiny cube finds too little
        Check({std::to_string(side) + "x" + std::to_string(side) + "_n" + std::to_string(components) + "_u" +
                   std::to_string(method),
               WithCube(Noise(side, side, 32)),
               {Option("-x", side), Option("-y", side), Option("-n", components), Option("-u", method), "-s",
                "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
               0,
               std::nullopt,
               {Kept("cube.raw"), Written("out.raw", side * side * k * 2), Spectra("s.raw", 32 * k * 8)}});
      }
    }
  }
}

// Every channel count from 1 to 8 with every component count from -1 to 5:
// a count the bands cannot hold is refused before reading, a count of 5 or
// more runs no search and writes zeros.
TEST(BadInput, ChannelsAndComponents) {
  for (int channels = 1; channels <= 8; ++channels) {
    for (int components = -1; components <= 5; ++components) {
      const std::string name = Option("c", channels) + Option("_n", components);
      const std::vector<std::string> args = {
          "-x4",      "-y4",         "-u2",       Option("-c", channels), Option("-n", components), "-s",
          "{d}s.raw", "{d}cube.raw", "{d}out.raw"};
      const auto setup = WithCube(Noise(4, 4, channels));
      const int searched = components < 2 ? 2 : components;
      const int needed = 3 * searched + 1;
      if (components >= 5) {
        Check(
            {name,
             setup,
             args,
             0,
             "",
             {Kept("cube.raw"), Zeros("out.raw", 4 * 4 * components * 2), Zeros("s.raw", channels * components * 8)}});
      } else if (channels < needed) {
        Check({name, setup, args, 255,
               (channels == 1 ? std::string("1 channel is") : std::to_string(channels) + " channels are") +
                   " too few to find " + std::to_string(searched) + " components: their bands need at least " +
                   std::to_string(needed) + " channels\n",
               kAllKept});
      } else {
        // Only 7 or 8 channels with two components (or an estimate, which a
        // cube this small keeps at 2) get here.
        Check({name,
               setup,
               args,
               0,
               std::nullopt,
               {Kept("cube.raw"), Written("out.raw", 4 * 4 * 2 * 2), Spectra("s.raw", channels * 2 * 8)}});
      }
    }
  }
}

// Options out of their ranges on a cube with real components.
TEST(BadInput, OptionsOutOfRange) {
  const auto sample = [](std::vector<std::string> options) {
    options.insert(options.begin(), {"-x64", "-y64"});
    options.insert(options.end(), {"-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"});
    return options;
  };
  const auto zerosFor = [](int k) {
    return std::vector<FileAfter>{Kept("cube.raw"), Zeros("out.raw", 64 * 64 * k * 2), Zeros("s.raw", 32 * k * 8)};
  };
  const auto writtenFor = [](int k) {
    return std::vector<FileAfter>{Kept("cube.raw"), Written("out.raw", 64 * 64 * k * 2), Spectra("s.raw", 32 * k * 8)};
  };
  // Methods that solve nothing: the spectra are found, the abundances stay 0.
  const auto spectraOnly = [](int k) {
    return std::vector<FileAfter>{Kept("cube.raw"), Zeros("out.raw", 64 * 64 * k * 2), Spectra("s.raw", 32 * k * 8)};
  };
  std::vector<Row> rows = {
      {"five_components", WithCube(Sample()), sample({"-n5", "-u2"}), 0, "", zerosFor(5)},
      {"six_components", WithCube(Sample()), sample({"-n6", "-u2"}), 0, "", zerosFor(6)},
      // The sample's estimate is 2.
      {"components_-1", WithCube(Sample()), sample({"-n-1", "-u2"}), 0, std::nullopt, writtenFor(2)},
      {"components_-5", WithCube(Sample()), sample({"-n", "-5", "-u2"}), 0, std::nullopt, writtenFor(2)},
      {"components_most_negative", WithCube(Sample()), sample({"-n-2147483648", "-u2"}), 0, std::nullopt,
       writtenFor(2)},
      {"threshold_0", WithCube(Sample()), sample({"-n3", "-u2", "-t0"}), 0, std::nullopt, writtenFor(3)},
      {"threshold_1", WithCube(Sample()), sample({"-n3", "-u2", "-t1"}), 0, std::nullopt, writtenFor(3)},
      {"threshold_negative", WithCube(Sample()), sample({"-n3", "-u2", "-t-1"}), 0, std::nullopt, writtenFor(3)},
      {"spectral_filter_past_the_image", WithCube(Sample()), sample({"-n3", "-u2", "-f101"}), 0, std::nullopt,
       writtenFor(3)},
      {"spectral_filter_largest", WithCube(Sample()), sample({"-n3", "-u2", "-f2147483647"}), 0, std::nullopt,
       writtenFor(3)},
      {"spectral_filter_negative", WithCube(Sample()), sample({"-n3", "-u2", "-f-3"}), 0, std::nullopt, writtenFor(3)},
      {"gaussian_past_the_image", WithCube(Sample()), sample({"-n3", "-u2", "-g1000"}), 0, std::nullopt, writtenFor(3)},
      {"gaussian_infinite", WithCube(Sample()), sample({"-n3", "-u2", "-ginf"}), 0, std::nullopt, writtenFor(3)},
      {"gaussian_not_a_number", WithCube(Sample()), sample({"-n3", "-u2", "-gnan"}), 0, std::nullopt, writtenFor(3)},
      {"gaussian_tiny", WithCube(Sample()), sample({"-n3", "-u2", "-g1e-300"}), 0, std::nullopt, writtenFor(3)},
      {"both_filters_past_a_5x5_image",
       WithCube(Noise(5, 5, 32)),
       {"-x5", "-y5", "-n3", "-u2", "-f9", "-g50", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       0,
       std::nullopt,
       {Kept("cube.raw"), Written("out.raw", 5 * 5 * 3 * 2), Spectra("s.raw", 32 * 3 * 8)}},

      // Channel counts of hyperspectral cameras with four components: about
      // 2.5 million band partitions to screen.
      {"channels_256_four_components",
       WithCube(ManyChannelSample()),
       {"-x32", "-y32", "-c256", "-n4", "-u2", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       0,
       "",
       {Kept("cube.raw"), Written("out.raw", 32 * 32 * 4 * 2), Spectra("s.raw", 256 * 4 * 8)}},
  };
  // Four components on clouds the search cannot span, and large spectral
  // filters: these ran for minutes or more. One spectrum everywhere, or two
  // in 2 x 2 blocks, or a sample made uniform by infinite smoothing, keeps
  // every sample as a hull corner and no tetrahedron has a volume.
  const std::string noTetrahedron =
      "All the vertices are collinear\n"
      "no tetrahedron on four hull corners has a positive volume (the samples lie in one plane or on one line): no "
      "component spectra found\n";
  const auto bell = [](int c, double centre) {
    return static_cast<std::uint16_t>(100.0 + 2000.0 * std::exp(-(c - centre) * (c - centre) / 30.0));
  };
  const Bytes oneSpectrum = Cube(64, 64, 32, [&](int, int, int c) { return bell(c, 12.0); });
  const Bytes blocks = Cube(64, 64, 32, [&](int x, int y, int c) { return bell(c, (x / 2 + y / 2) % 2 ? 9.0 : 20.0); });
  for (int method : {0, 2}) {
    rows.push_back({"one_spectrum_four_components_u" + std::to_string(method), WithCube(oneSpectrum),
                    sample({"-n4", Option("-u", method)}), 0, noTetrahedron, zerosFor(4)});
    rows.push_back({"two_spectra_in_blocks_four_components_u" + std::to_string(method), WithCube(blocks),
                    sample({"-n4", Option("-u", method)}), 0, noTetrahedron, zerosFor(4)});
  }
  rows.push_back({"gaussian_infinite_four_components", WithCube(Sample()), sample({"-n4", "-u2", "-ginf"}), 0,
                  noTetrahedron, zerosFor(4)});
  rows.push_back({"gaussian_40_four_components", WithCube(Sample()), sample({"-n4", "-u2", "-g40"}), 0, std::nullopt,
                  writtenFor(4)});
  rows.push_back({"gaussian_1000_four_components", WithCube(Sample()), sample({"-n4", "-u2", "-g1000"}), 0,
                  std::nullopt, spectraOnly(4)});
  rows.push_back({"gaussian_3_spectral_5_four_components", WithCube(Sample()), sample({"-n4", "-u2", "-g3", "-f5"}), 0,
                  std::nullopt, writtenFor(4)});
  rows.push_back(
      {"spectral_filter_31", WithCube(Sample()), sample({"-n3", "-u2", "-f31"}), 0, std::nullopt, writtenFor(3)});
  // Heavy smoothing of two components searched as four: a thin, bent
  // curve of 4,000 samples, nearly all of them hull corners, whose largest
  // tetrahedron the plain search took minutes or more to find.
  const Bytes twoComponents = TwoComponentSample(128);
  for (const char* smoothing : {"-g40", "-g1000"}) {
    const std::string g = smoothing;
    rows.push_back(
        {"two_components_128_four_components_" + g.substr(1),
         WithCube(twoComponents),
         {"-x128", "-y128", "-n4", "-u2", g, "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
         0,
         std::nullopt,
         {Kept("cube.raw"), g == "-g40" ? Written("out.raw", 128 * 128 * 4 * 2) : Zeros("out.raw", 128 * 128 * 4 * 2),
          Spectra("s.raw", 32 * 4 * 8)}});
  }

  // Three components only: the four-component search takes seconds here.
  for (int method : {-1, 4, 6, 7}) {
    for (int components : {2, 3}) {
      rows.push_back({"method_" + std::to_string(method) + "_n" + std::to_string(components), WithCube(Sample()),
                      sample({Option("-n", components), Option("-u", method)}), 0, std::nullopt,
                      spectraOnly(components)});
    }
  }
  for (const Row& row : rows) Check(row);
}

// Each run writes through a temporary file of its own unpredictable name,
// which is gone afterwards.
TEST(BadInput, TemporaryNamesDifferBetweenRuns) {
  TempDir dir;
  WriteBytes(dir.File("cube.raw"), Noise(2, 2, 32));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE), 0);
  for (int run = 0; run < 2; ++run) {
    const auto result = RunProgram(TOLVARAN_EXE, {"-x2", "-y2", "-n5", dir.File("cube.raw"), dir.File("out.raw")});
    ASSERT_EQ(result.status, 0) << result.out;
  }
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len != 0) created.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  ASSERT_EQ(created.size(), 2u);
  const std::string head = ".out.raw.";
  const std::string tail = ".tmp";
  for (const std::string& name : created) {
    ASSERT_EQ(name.size(), head.size() + 9 + tail.size()) << name;
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_EQ(name.substr(head.size() + 9), tail);
    const std::string random = name.substr(head.size(), 9);
    EXPECT_TRUE(std::all_of(random.begin(), random.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch));
    })) << name;
  }
  EXPECT_NE(created[0], created[1]);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cube.raw", "out.raw"}));
}

// ---- File names and the replace: links, a race, odd names, kills, attributes ----

// The spectra go to a FIFO, which another thread reads only after doing
// `meanwhile`: the run is then past its start and has not yet replaced the
// output.
struct FifoDuringRun {
  std::shared_ptr<std::thread> reader = std::make_shared<std::thread>();

  std::function<void(const std::string&)> Setup(Bytes cube, std::function<void(const std::string&)> meanwhile) const {
    return [reader = reader, cube = std::move(cube), meanwhile = std::move(meanwhile)](const std::string& dir) {
      WithCube(cube)(dir);
      ASSERT_EQ(::mkfifo((dir + "s.fifo").c_str(), 0600), 0);
      *reader = std::thread([dir, meanwhile] {
        const int fd = ::open((dir + "s.fifo").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        meanwhile(dir);
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
      });
    };
  }
  std::function<void(const std::string&)> After() const {
    return [reader = reader](const std::string& dir) {
      // Lets the reader go should the run never have opened the FIFO.
      const int fd = ::open((dir + "s.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      if (reader->joinable()) reader->join();
    };
  }
};

Bytes Xattr(const std::string& path, const char* name) {
  Bytes value(4096);
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

// An access list granting user 65534 read and write, as setfacl writes it.
Bytes AccessList() {
  Bytes acl = {2, 0, 0, 0};
  const auto entry = [&acl](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (int b = 0; b < 2; ++b) acl.push_back(static_cast<unsigned char>(tag >> (8 * b)));
    for (int b = 0; b < 2; ++b) acl.push_back(static_cast<unsigned char>(perm >> (8 * b)));
    for (int b = 0; b < 4; ++b) acl.push_back(static_cast<unsigned char>(id >> (8 * b)));
  };
  entry(0x01, 7, 0xFFFFFFFFu);  // owner
  entry(0x02, 6, 65534);        // one named user
  entry(0x04, 5, 0xFFFFFFFFu);  // group
  entry(0x10, 7, 0xFFFFFFFFu);  // mask
  entry(0x20, 5, 0xFFFFFFFFu);  // others
  return acl;
}

TEST(BadInput, FileNamesAndReplaces) {
  const Bytes cube2x2 = Noise(2, 2, 32);
  const std::string usage = platform::NarrowToUtf8(unmix::UsageText());
  const std::string sameAsInput = "output file {d}out.raw is the input file {d}cube.raw; choose another name\n";
  const std::vector<std::string> small = {"-x2", "-y2", "-n5"};
  const auto with = [&small](std::vector<std::string> rest) {
    std::vector<std::string> args = small;
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  const auto linked = [cube2x2](std::vector<std::pair<std::string, std::string>> links) {
    return [cube2x2, links](const std::string& dir) {
      WithCube(cube2x2)(dir);
      // Earlier files of the names the links take, or lead to, go: the
      // links lead nowhere yet unless one leads to another.
      for (const auto& [name, target] : links) {
        std::filesystem::remove(dir + name);
        std::filesystem::remove(dir + target);
      }
      for (const auto& [name, target] : links) {
        std::filesystem::create_symlink(target, dir + name);
      }
    };
  };
  const FifoDuringRun symlinkRace;
  const FifoDuringRun hardLinkRace;
  // Spectra larger than a pipe holds, so the run waits in their write, before
  // its replace, until the reader has done its part.
  const Bytes raceCube = Noise(2, 2, 4096);
  const std::vector<std::string> raceArgs = {"-x2", "-y2",       "-c4096",      "-n5",
                                             "-s",  "{d}s.fifo", "{d}cube.raw", "{d}out.raw"};
  const std::string long256(256, 'n');
  const std::string long259(259, 'n');
  const Bytes acl = AccessList();

  const Row kRows[] = {
      // The spectra name and the output name lead to one place through a
      // link that leads nowhere yet.
      {"output_a_dangling_link_to_the_spectra", linked({{"out.raw", "s.raw"}}),
       with({"-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"}), 255,
       "spectra file {d}s.raw is the output file {d}out.raw; choose another name\n",
       {Kept("cube.raw"), Link("out.raw", "s.raw")}},
      {"spectra_a_dangling_link_to_the_output", linked({{"out.raw", "new.raw"}, {"s.raw", "./new.raw"}}),
       with({"-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"}), 255,
       "spectra file {d}s.raw is the output file {d}out.raw; choose another name\n",
       {Kept("cube.raw"), Link("out.raw", "new.raw"), Link("s.raw", "./new.raw")}},

      // During the run the output name is made to lead to the input: the
      // replace looks again and holds back.
      {"output_linked_to_the_input_during_the_run",
       symlinkRace.Setup(raceCube,
                         [](const std::string& dir) {
                           std::filesystem::remove(dir + "out.raw");
                           std::filesystem::create_symlink("cube.raw", dir + "out.raw");
                         }),
       raceArgs, 255, sameAsInput,
       {Kept("cube.raw"), Link("out.raw", "cube.raw"), Kept("s.raw"), Fifo("s.fifo")}, -1, {}, symlinkRace.After()},
      {"output_hard_linked_to_the_input_during_the_run",
       hardLinkRace.Setup(raceCube,
                          [](const std::string& dir) {
                            std::filesystem::remove(dir + "out.raw");
                            std::filesystem::create_hard_link(dir + "cube.raw", dir + "out.raw");
                          }),
       raceArgs, 255, sameAsInput,
       {Kept("cube.raw"), Written("out.raw", static_cast<std::int64_t>(raceCube.size())), Kept("s.raw"),
        Fifo("s.fifo")},
       -1, {}, hardLinkRace.After()},

      // Names that begin with white space keep it (the run's folder is the
      // working folder): no other file is replaced.
      {"output_name_with_a_leading_tab", WithCube(cube2x2), with({"{d}cube.raw", "\tout.raw"}), 0, "",
       {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw"), Zeros("\tout.raw", 40)}},
      {"output_name_only_a_tab", WithCube(cube2x2), with({"{d}cube.raw", "\t"}), 0, "",
       {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw"), Zeros("\t", 40)}},
      {"names_with_a_leading_line_feed_and_return", WithCube(cube2x2),
       with({"-s", "\ns.raw", "{d}cube.raw", "\rout.raw"}), 0, "",
       {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw"), Zeros("\rout.raw", 40), Zeros("\ns.raw", 32 * 5 * 8)}},
      {"names_with_a_leading_vertical_tab_and_form_feed", WithCube(cube2x2),
       with({"-s", "\fs.raw", "{d}cube.raw", "\vout.raw"}), 0, "",
       {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw"), Zeros("\vout.raw", 40), Zeros("\fs.raw", 32 * 5 * 8)}},

      // Links that lead round in a circle are kept, not replaced by a file.
      {"output_a_link_loop", linked({{"out.raw", "loop.raw"}, {"loop.raw", "out.raw"}}),
       with({"{d}cube.raw", "{d}out.raw"}), 255, "output file {d}out.raw could not be opened\n",
       {Kept("cube.raw"), Link("out.raw", "loop.raw"), Link("loop.raw", "out.raw"), Kept("s.raw")}},
      {"spectra_a_link_to_itself", linked({{"s.raw", "s.raw"}}), with({"-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"}),
       255, "output file {d}s.raw could not be opened\n",
       {Kept("cube.raw"), Zeros("out.raw", 40), Link("s.raw", "s.raw")}},

      // A name too long for the folder is told before the work: with nothing
      // left to write, the run ends before the (missing) input is opened.
      {"output_name_of_256", WithCube(cube2x2), with({"{d}absent.raw", long256}), 255,
       "output file " + long256 + " could not be opened\n", kAllKept},
      {"output_name_of_259", WithCube(cube2x2), with({"{d}absent.raw", long259}), 255,
       "output file " + long259 + " could not be opened\n", kAllKept},
      {"spectra_name_of_256", WithCube(cube2x2), with({"-s", long256, "{d}cube.raw", "{d}out.raw"}), 255,
       "output file " + long256 + " could not be opened\n", {Kept("cube.raw"), Zeros("out.raw", 40), Kept("s.raw")}},

      // Messages.
      {"input_that_cannot_be_read", WithCube(cube2x2), with({"/proc/self/mem", "{d}out.raw"}), 255,
       "input file /proc/self/mem could not be read\n", kAllKept},
      {"empty_spectra_and_input_names", WithCube(cube2x2), with({"-s", "", "", "{d}cube.raw", "{d}out.raw"}), 255,
       usage, kAllKept},
      {"empty_output_name", WithCube(cube2x2), with({"{d}cube.raw", ""}), 255, usage, kAllKept},
      {"one_bright_sample",
       WithCube(Cube(2, 2, 32, [](int, int, int c) { return static_cast<std::uint16_t>(c < 16 ? 3000 : 100); })),
       {"-x2", "-y2", "-n2", "-u2", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"}, 0,
       "only 1 bright sample enters the band search, fewer than the 2 bands: no component spectra found\n",
       {Kept("cube.raw"), Zeros("out.raw", 2 * 2 * 2 * 2), Zeros("s.raw", 32 * 2 * 8)}},

      // What a replace keeps: owner, permission bits, access list and other
      // extended attributes; never set-user-id; other hard links keep the
      // old content.
      {"replace_keeps_attributes_not_set_user_id",
       [cube2x2, acl](const std::string& dir) {
         WithCube(cube2x2)(dir);
         const std::string out = dir + "out.raw";
         ASSERT_EQ(::setxattr(out.c_str(), "user.note", "kept", 4, 0), 0);
         ASSERT_EQ(::setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
         ASSERT_EQ(::chmod(out.c_str(), 04775), 0);
       },
       with({"{d}cube.raw", "{d}out.raw"}), 0, "", {Kept("cube.raw"), Zeros("out.raw", 40), Kept("s.raw")}, -1, {},
       [acl](const std::string& dir) {
         const std::string out = dir + "out.raw";
         struct stat info {};
         ASSERT_EQ(::stat(out.c_str(), &info), 0);
         EXPECT_EQ(info.st_mode & 07777, 0775u);
         EXPECT_EQ(Xattr(out, "user.note"), (Bytes{'k', 'e', 'p', 't'}));
         EXPECT_EQ(Xattr(out, "system.posix_acl_access"), acl);
       }},
      {"replace_leaves_other_hard_links",
       [cube2x2](const std::string& dir) {
         WithCube(cube2x2)(dir);
         std::filesystem::create_hard_link(dir + "out.raw", dir + "other.raw");
       },
       with({"{d}cube.raw", "{d}out.raw"}), 0, "",
       {Kept("cube.raw"), Zeros("out.raw", 40), Kept("other.raw"), Kept("s.raw")}},
  };
  for (const Row& row : kRows) Check(row);
}

// A file in a sticky folder (as /tmp) that belongs to someone else may be
// writable but cannot be replaced: told before the work, not after it.
TEST(BadInput, FileOfAnotherUserInAStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user (nobody)";
  const Bytes cube2x2 = Noise(2, 2, 32);
  const auto sticky = [cube2x2](const std::string& dir) {
    WithCube(cube2x2)(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir + "out.raw").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir + "s.raw").c_str(), 0666), 0);
  };
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  Check({"output_of_another_user",
         sticky,
         {"-x2", "-y2", "-n5", "{d}cube.raw", "{d}out.raw"},
         255,
         "output file {d}out.raw could not be opened\n",
         kAllKept,
         -1,
         nobody});
  Check({"spectra_of_another_user",
         sticky,
         {"-x2", "-y2", "-n5", "-s", "{d}s.raw", "{d}cube.raw", "{d}new.raw"},
         255,
         "output file {d}s.raw could not be opened\n",
         {Kept("cube.raw"), Kept("out.raw"), Kept("s.raw"), Zeros("new.raw", 40)},
         -1,
         nobody});
}

// Killed while its output is open (the spectra go to a FIFO no one reads, so
// the run waits there, its output not yet in place): no temporary file
// stays, the earlier files are whole, the signal ends the process as usual.
TEST(BadInput, KilledRunsLeaveNoTemporaryFile) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir temp;
    const std::string dir = temp.Path().string() + "/";
    WithCube(Noise(2, 2, 32))(dir);
    ASSERT_EQ(::mkfifo((dir + "s.fifo").c_str(), 0600), 0);
    const std::map<std::string, Bytes> before = {
        {"cube.raw", ReadBytes(dir + "cube.raw")}, {"out.raw", kEarlierOut}, {"s.raw", kEarlierSpectra}};
    const std::vector<std::string> args = {TOLVARAN_EXE,     "-x2",          "-y2", "-n5", "-s", dir + "s.fifo",
                                           dir + "cube.raw", dir + "out.raw"};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_RDWR);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waits until the run holds a file of the folder open for writing (the
    // output's temporary file, named or not).
    bool holding = false;
    for (int tries = 0; tries < 2000 && !holding; ++tries) {
      std::error_code error;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (target.rfind(dir, 0) == 0 && target != dir + "cube.raw") holding = true;
      }
      if (!holding) ::usleep(10000);
    }
    EXPECT_TRUE(holding);
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(temp.Entries(), (std::vector<std::string>{"cube.raw", "out.raw", "s.fifo", "s.raw"}));
    for (const auto& [name, bytes] : before) EXPECT_TRUE(ReadBytes(dir + name) == bytes) << name;
  }
}

// ---- Lost readers, low memory and the memory check ----
// A reader of the messages that quits must not stop the run from writing its
// files; a named pipe as the output whose reader quits is a failed write like
// any other. Memory running out anywhere, in OpenCV or in our own tables,
// ends the run with a line and -1 and keeps every earlier file; the check
// before the run counts what the run will take.

// A reader in a process of its own (left to init, so nothing waits for it)
// that opens the pipe, takes a few bytes and quits; it gives up after a
// minute should no writer come.
void ReaderThatQuits(const std::string& fifo) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      ::alarm(60);
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char bytes[10];
      if (fd >= 0) (void)!::read(fd, bytes, sizeof bytes);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

TEST(BadInput, LostReaders) {
  const Row kRows[] = {
      // The 3-component method prints some 150 KB of notices on the sample,
      // more than standard output holds back, before any file is written.
      {"message_reader_gone",
       WithCube(Sample()),
       {"-x64", "-y64", "-n3", "-u3", "-s", "{d}s.raw", "{d}cube.raw", "{d}out.raw"},
       0,
       "",
       {Kept("cube.raw"), Written("out.raw", 64 * 64 * 3 * 2), Spectra("s.raw", 32 * 3 * 8)},
       -1,
       {},
       nullptr,
       true},
      // 160 KiB of output: more than the pipe holds, so the writer is still
      // writing when the reader goes.
      {"output_pipe_reader_gone",
       [](const std::string& dir) {
         WriteBytes(dir + "cube.raw", Constant(128, 128, 32, 7));
         ASSERT_EQ(::mkfifo((dir + "out.pipe").c_str(), 0600), 0);
         ReaderThatQuits(dir + "out.pipe");
       },
       {"-x128", "-y128", "-n5", "{d}cube.raw", "{d}out.pipe"},
       255,
       "output file {d}out.pipe could not be written completely; any earlier file of that name is unchanged\n",
       {Kept("cube.raw"), Pipe("out.pipe")}},
  };
  for (const Row& row : kRows) Check(row);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
constexpr char kSanitizerReason[] =
    "the address sanitizer reserves terabytes of address space and inflates the resident set, so address-space "
    "limits and memory peaks mean nothing under it";

// The default 512 x 512 x 32 sample with three components.
const Bytes& FullSample() {
  static const Bytes bytes = [] {
    TempDir dir;
    const auto made = RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-n", "3", dir.Path().string()});
    EXPECT_EQ(made.status, 0) << made.out;
    return ReadBytes(dir.File("cube.raw"));
  }();
  return bytes;
}

// Under an address-space limit of `limitKiB` a run either does what it does
// without one, or ends with -1 and a line on memory last, keeping the earlier
// output (the spectra file, written first, is earlier or complete); nothing
// else, no signal, no zeros written as a result. Returns the status.
int CheckUnderLimit(const std::vector<std::string>& options, std::int64_t limitKiB, const Bytes& goodOut,
                    const Bytes& goodSpectra) {
  SCOPED_TRACE("limit " + std::to_string(limitKiB) + " KiB");
  TempDir temp;
  const std::string dir = temp.Path().string() + "/";
  WriteBytes(dir + "cube.raw", FullSample());
  WriteBytes(dir + "out.raw", kEarlierOut);
  WriteBytes(dir + "s.raw", kEarlierSpectra);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-s", dir + "s.raw", dir + "cube.raw", dir + "out.raw"});
  test_support::RunOptions limit;
  limit.addressSpaceLimit = limitKiB * 1024;
  const auto result = RunProgram(TOLVARAN_EXE, args, limit);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(temp.Entries(), (std::vector<std::string>{"cube.raw", "out.raw", "s.raw"}));
  const Bytes out = ReadBytes(dir + "out.raw");
  const Bytes spectra = ReadBytes(dir + "s.raw");
  if (result.status == 0) {
    EXPECT_TRUE(out == goodOut);
    EXPECT_TRUE(spectra == goodSpectra);
    return 0;
  }
  EXPECT_EQ(result.status, 255);
  const std::string lastLines[] = {
      "not enough memory to complete the run\n",
      "not enough memory for an image of 512 x 512 pixels and 32 channels\n",
      "not enough memory to read input file " + dir + "cube.raw\n",
      "not enough memory to write output file " + dir + "out.raw\n",
      "not enough memory to write output file " + dir + "s.raw\n",
  };
  const std::size_t start = result.out.rfind('\n', result.out.size() < 2 ? 0 : result.out.size() - 2);
  const std::string last = result.out.substr(start == std::string::npos ? 0 : start + 1);
  EXPECT_NE(std::find(std::begin(lastLines), std::end(lastLines), last), std::end(lastLines)) << result.out;
  EXPECT_TRUE(out == kEarlierOut) << "the earlier output was replaced";
  EXPECT_TRUE(spectra == kEarlierSpectra || spectra == goodSpectra);
  return result.status;
}

// Limits from where the cube no longer fits to where the run goes through,
// so memory runs out at every stage in turn: reading, the component count's
// singular values in OpenCV, the search's tables, the methods, the writes.
TEST(BadInput, LowAddressSpace) {
  // glibc adds a malloc arena of 64 MiB of address space for each thread that meets contention, so on many busy
  // cores the children's address space would follow the load rather than the run.
  ASSERT_EQ(::setenv("MALLOC_ARENA_MAX", "2", 1), 0);
  if (kAddressSanitizer) GTEST_SKIP() << kSanitizerReason;
  struct Case {
    std::vector<std::string> options;
    std::int64_t fromKiB, toKiB, stepKiB;
  } const kCases[] = {
      {{"-n0", "-u2"}, 86000, 128000, 6000},          {{"-n3", "-u2"}, 87000, 129000, 6000},
      {{"-n4", "-u3"}, 88000, 130000, 6000},          {{"-n2", "-u1", "-g1"}, 89000, 125000, 6000},
      {{"-n3", "-u0", "-f3"}, 110000, 150000, 10000},
  };
  for (const Case& c : kCases) {
    std::string name;
    for (const std::string& option : c.options) name += option + " ";
    SCOPED_TRACE(name);
    TempDir good;
    WriteBytes(good.File("cube.raw"), FullSample());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-s", good.File("s.raw"), good.File("cube.raw"), good.File("out.raw")});
    ASSERT_EQ(RunProgram(TOLVARAN_EXE, args).status, 0);
    const Bytes goodOut = ReadBytes(good.File("out.raw"));
    const Bytes goodSpectra = ReadBytes(good.File("s.raw"));
    int failed = 0;
    for (std::int64_t limit = c.fromKiB; limit <= c.toKiB; limit += c.stepKiB)
      failed += CheckUnderLimit(c.options, limit, goodOut, goodSpectra) != 0 ? 1 : 0;
    // The range must reach both ends, or it shows nothing.
    EXPECT_GT(failed, 0);
    EXPECT_EQ(CheckUnderLimit(c.options, 400000, goodOut, goodSpectra), 0);
  }
}

// The two runs of the report: memory running out in OpenCV (the component
// count's singular values) and in the search, over a good earlier output.
TEST(BadInput, OutOfMemoryInOpenCvAndTheSearch) {
  if (kAddressSanitizer) GTEST_SKIP() << kSanitizerReason;
  TempDir good;
  WriteBytes(good.File("cube.raw"), FullSample());
  for (const auto& [options, limit] :
       {std::pair<std::vector<std::string>, std::int64_t>{{"-n0", "-u2"}, 97500}, {{"-n3", "-u2"}, 95000}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-s", good.File("s.raw"), good.File("cube.raw"), good.File("out.raw")});
    ASSERT_EQ(RunProgram(TOLVARAN_EXE, args).status, 0);
    EXPECT_EQ(CheckUnderLimit(options, limit, ReadBytes(good.File("out.raw")), ReadBytes(good.File("s.raw"))), 255);
  }
}

// The estimate the run checks against the machine's memory bounds the peak a
// run really reaches, and not wildly: within two and a half times it, plus
// the fixed allowance for the program itself.
TEST(BadInput, MemoryEstimateBoundsThePeak) {
  if (kAddressSanitizer) GTEST_SKIP() << kSanitizerReason;
  struct Case {
    int width, height, channels;
    std::vector<std::string> options;
    int components;
  } const kCases[] = {
      {512, 512, 32, {"-u2"}, 0},  {512, 512, 32, {"-u1"}, 2},        {512, 512, 32, {"-u3"}, 3},
      {512, 512, 32, {"-u0"}, 4},  {512, 512, 32, {"-u2", "-f3"}, 3}, {256, 256, 64, {"-u2"}, 4},
      {128, 128, 128, {"-u2"}, 3}, {32, 32, 64, {"-u3"}, 4},
  };
  for (const Case& c : kCases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                             std::to_string(c.channels) + " n" + std::to_string(c.components);
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_EQ(RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", std::to_string(c.width), "-y", std::to_string(c.height), "-c",
                                                std::to_string(c.channels), "-n", "4", dir.Path().string()})
                  .status,
              0);
    std::vector<std::string> args = {Option("-x", c.width), Option("-y", c.height), Option("-c", c.channels),
                                     Option("-n", c.components)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {dir.File("cube.raw"), dir.File("out.raw")});
    const auto result = RunProgram(TOLVARAN_EXE, args);
    ASSERT_EQ(result.status, 0) << result.out;

    unmix::UnmixParams params;
    unmix::SetDefaults(params);
    params.width = params.searchWidth = c.width;
    params.height = params.searchHeight = c.height;
    params.channels = params.inputChannels = c.channels;
    params.components = c.components;
    const double estimate = static_cast<double>(unmix::PeakMemoryBytes(params));
    const double peak = static_cast<double>(result.peakKiB) * 1024.0;
    EXPECT_GE(estimate, peak);
    EXPECT_LE(estimate, 2.5 * peak + 64.0 * 1024 * 1024);
  }
}

}  // namespace
