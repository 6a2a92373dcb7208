#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "platform/memory.h"
#include "support/expected_text.h"
#include "support/temp_dir.h"
#include "view/view_memory.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own.
#define VIEW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature instead. The question is nested because a preprocessor
// without it could not parse the call, even behind a defined() on the same line.
#define VIEW_TEST_ASAN 1
#endif
#endif

extern char** environ;

namespace {

using test_support::Fill;
using test_support::MatchesMessage;
using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteBytes;

// Temporary files left in a folder tree: an output half-made and never removed.
std::vector<std::string> Leftovers(const std::filesystem::path& folder) {
  // Uses the error-code forms throughout, so a missing folder gives an empty list and an error
  // ends the walk instead of throwing.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The length test keeps compare within the string and asks for at least one character before
    // the ending.
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(it->path().string());
  }
  return found;
}

// How a limited run ended. The text holds standard output and standard error together, or standard
// error alone when the reader of the output is gone. A status of -1 means that the run was never
// started.
struct LimitedRun {
  int status = -1;
  std::string out;
  long maxRssKiB = 0;
};

// Runs the viewer under an address-space limit (-1: none), or with its
// standard output a pipe whose reader is gone; reports its peak memory.
LimitedRun RunLimited(const std::vector<std::string>& args, std::int64_t addressSpace, bool readerGone = false) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
  char outName[] = "/tmp/view-run-out-XXXXXX";
  // The output goes to a file, so the child can write any amount without waiting for this process
  // to read it.
  const int outFd = ::mkstemp(outName);
  int pipeFds[2] = {-1, -1};
  if (readerGone && ::pipe(pipeFds) != 0) return {};
  // The list is built before the fork, which leaves only plain system calls for the child. It
  // points into args, which outlives the call.
  std::vector<char*> argv = {const_cast<char*>(TOLVARAN_VIEW_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child sets up its descriptors and limit, then becomes the viewer; 127 is the status if
  // that fails, as in a shell.
  if (pid == 0) {
    // The child closes its own copy of the reading end too, since a pipe counts as having a reader
    // while any copy is open.
    if (readerGone) {
      ::close(pipeFds[0]);
      ::dup2(pipeFds[1], 1);
    } else {
      ::dup2(outFd, 1);
    }
    ::dup2(outFd, 2);
    // Set in the child only, so the test process keeps its own address space unlimited by this.
    if (addressSpace >= 0) {
      const rlimit limit{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execve(TOLVARAN_VIEW_EXE, argv.data(), environ);
    ::_exit(127);
  }
  // The parent's copies must go as well: its reading end would keep the pipe alive.
  if (readerGone) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  LimitedRun run;
  int status = 0;
  // wait4 gives the usage of this one child, where a sum over all children would mix in earlier
  // runs.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A death by signal becomes 128 plus its number, so a kill by signal 9 reads as 137 and cannot
  // pass for an ordinary exit with status 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.maxRssKiB = usage.ru_maxrss;
  // Read only after the child has ended, when all its text is in the file.
  const std::vector<unsigned char> out = ReadBytes(outName);
  run.out.assign(out.begin(), out.end());
  ::close(outFd);
  ::unlink(outName);
  return run;
}

// A small sample with known truth, made by the project's own sample writer.
class ViewProgram : public ::testing::Test {
 protected:
  // Makes cube.raw with 40 * 32 * 16 * 2 = 40960 bytes, truth_abundances.raw with 40 * 32 * 3 * 2
  // = 7680 and truth_spectra.raw with 16 * 3 * 8 = 384; the sizes quoted in the expected messages
  // come from these.
  void SetUp() override {
    const auto made =
        RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", "40", "-y", "32", "-c", "16", "-n", "3", dir_.Path().string()});
    ASSERT_EQ(made.status, 0) << made.out;
  }
  // Arguments that suit the sample cube, followed by the extra ones. The extras come last so that
  // a repeated option overrides the first: Args({"-c", "8"}) runs with 8 channels. No component
  // count is given, so the default applies unless a test adds -n.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {
        "-x", "40", "-y32", "-c", "16", "--cube", dir_.File("cube.raw"), "--out", dir_.File("view")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Belongs to the fixture object, which GoogleTest makes anew for each test, so no test sees the
  // output of another.
  TempDir dir_;
};

// The 16-bit little-endian values of a raw file as one column per page.
std::vector<std::uint16_t> RawValues(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  std::vector<std::uint16_t> values;
  // The bound i + 1 keeps the high byte inside the buffer; an odd last byte would be left out.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    values.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return values;
}

// The pages of a TIFF interleaved back into the raw file's pixel order.
std::vector<double> TiffValuesInRawOrder(const std::string& path) {
  std::vector<cv::Mat> pages;
  // An unreadable file gives an empty list, which the callers' size check turns into a failure.
  if (!cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED)) return {};
  const std::size_t planes = pages.size();
  // Sized from the first page, so all pages must have the same number of pixels.
  std::vector<double> values(planes * pages[0].total());
  // Value k of pixel p lands at p * planes + k: with 3 pages, pixel 2 of page 1 goes to index 7.
  for (std::size_t k = 0; k < planes; ++k) {
    cv::Mat page;
    pages[k].convertTo(page, CV_64F);
    for (int p = 0; p < static_cast<int>(page.total()); ++p)
      values[static_cast<std::size_t>(p) * planes + k] = page.at<double>(p / page.cols, p % page.cols);
  }
  return values;
}

TEST_F(ViewProgram, WritesEveryPictureAndStacksThatRoundTrip) {
  const auto run = RunProgram(
      TOLVARAN_VIEW_EXE,
      Args({"-n", "3", "--abundances", dir_.File("truth_abundances.raw"), "--spectra", dir_.File("truth_spectra.raw"),
            "--truth", dir_.File("truth_spectra.raw"), "--wavelengths", "480", "680", "--pixel-size", "0.5um"}));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  // Component pictures are named by their spectrum's peak and carry a colour bar beside the image.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("wrote [^\n]*/component-1\\.png  \\(component 1 \\(peak "
                                                    "[0-9]+(\\.[0-9])? nm\\), grey with a colour bar, same scaling "
                                                    "as the composite\\)\n")))
      << run.out;
  EXPECT_GT(cv::imread(dir_.File("view/component-1.png")).cols, 40 + 100);
  EXPECT_NE(run.out.find("pictures are in " + dir_.File("view") + "\n"), std::string::npos) << run.out;
  for (const char* name :
       {"composite.png", "component-1.png", "component-3.png", "spectra.png", "residual.png", "mask.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cv::imread(dir_.File("view/") + name).empty());
  }
  EXPECT_NE(ReadBytes(dir_.File("view/spectra.svg")).size(), 0u);

  const std::vector<std::uint16_t> cube = RawValues(dir_.File("cube.raw"));
  const std::vector<double> cubeTiff = TiffValuesInRawOrder(dir_.File("view/cube.tif"));
  ASSERT_EQ(cubeTiff.size(), cube.size());
  EXPECT_TRUE(std::equal(cube.begin(), cube.end(), cubeTiff.begin()));
  const std::vector<std::uint16_t> abundances = RawValues(dir_.File("truth_abundances.raw"));
  for (const char* name : {"view/abundances.tif", "view/abundances-16bit.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<double> tiff = TiffValuesInRawOrder(dir_.File(name));
    ASSERT_EQ(tiff.size(), abundances.size());
    EXPECT_TRUE(std::equal(abundances.begin(), abundances.end(), tiff.begin()));
  }
}

TEST_F(ViewProgram, CountBelowTwoIsTakenFromTheAbundanceFile) {
  // One component takes 40 * 32 * 2 = 2560 bytes, so the 7680 bytes of the file give a count of 3:
  // there is a third picture and no fourth.
  const auto run = RunProgram(TOLVARAN_VIEW_EXE, Args({"-n", "0", "--abundances", dir_.File("truth_abundances.raw")}));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir_.File("view/component-3.png")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("view/component-4.png")));
  EXPECT_NE(run.out.find("skipped residual.png: needs --cube, --spectra and --abundances\n"), std::string::npos)
      << run.out;
}

TEST_F(ViewProgram, MismatchedSizesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string message;
  };
  // Each case changes or adds one thing to arguments that fit. The last two leave out -n and so
  // meet the default of 2 components with files made for 3.
  const Case kCases[] = {
      {"too_few_channels",
       {"-c", "8"},
       "cube file " + dir_.File("cube.raw") +
           " is longer than 40 x 32 pixels of 8 channels: 20480 bytes needed, 40960 found; check -x, -y and -c\n"},
      {"too_many_lines",
       {"-y", "33"},
       "cube file " + dir_.File("cube.raw") +
           " is shorter than 40 x 33 pixels of 16 channels: 42240 bytes needed, 40960 found; check -x, -y and -c\n"},
      {"default_component_count",
       {"--abundances", dir_.File("truth_abundances.raw")},
       "abundance file " + dir_.File("truth_abundances.raw") +
           " is longer than 40 x 32 pixels of 2 components: 5120 bytes needed, 7680 found; check -x, -y and -n\n"},
      {"spectra_of_other_count",
       {"--spectra", dir_.File("truth_spectra.raw")},
       "spectra file " + dir_.File("truth_spectra.raw") +
           " is longer than 16 channels of 2 components: 256 bytes needed, 384 found; check -c and -n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = RunProgram(TOLVARAN_VIEW_EXE, Args(c.extra));
    EXPECT_EQ(run.status, 1);
    // Compared whole, so any further line, such as one about a skipped picture, would fail the
    // case.
    EXPECT_EQ(run.out, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("view")));
  }
}

// What the program prints first when --cube is its only input. The cases put it in front of their
// own lines, so its order must follow the order of the program's messages.
constexpr char kSkippedWithCubeOnly[] =
    "skipped composite.png, component-<k>.png, abundances.tif: needs --abundances\n"
    "skipped spectra.svg, spectra.png: needs --spectra or --truth\n"
    "skipped residual.png: needs --cube, --spectra and --abundances\n";

// One difficult run: how to prepare its folder, what the program must say and return, and what
// must be true of the folder afterwards. Preparation is a function because the folder does not
// exist yet when the table is built.
struct HostileCase {
  const char* name;
  // Prepares the folder; returns the arguments ("{d}" the folder).
  std::function<std::vector<std::string>(const TempDir&)> setUp;
  int status;
  std::string out;  // "{d}" the folder, "{n}" any number
  // Passed on to RunProgram; only the case that imitates a full disk sets a real limit.
  std::int64_t fileSizeLimit = -1;
  // What the folder must hold afterwards.
  std::function<void(const TempDir&)> check = nullptr;
};

// Sizes that fit the sample, with the component count but with no files, so that each case names
// its own input and output.
std::vector<std::string> Sizes(std::vector<std::string> more) {
  std::vector<std::string> args = {"-x", "40", "-y", "32", "-c", "16", "-n", "3"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each refusal or failure is one line naming what and why, with true
// figures; nothing is half-written, an earlier file survives a failed
// write, and no temporary file stays behind.
TEST_F(ViewProgram, HostileRunsEndWithOneLineAndNothingHalfWritten) {
  // Stands for the file of an earlier run. Lambdas in the table hold it by reference, so it has to
  // outlive the loop at the end.
  const std::vector<unsigned char> earlier = {'E', 'A', 'R', 'L', 'I', 'E', 'R'};
  auto viewFolderAbsent = [](const TempDir& d) { EXPECT_FALSE(std::filesystem::exists(d.File("view"))); };
  // Compares the case's copy of the cube with the fixture's original. The size is checked first,
  // since two unreadable files might also compare equal.
  auto cubeUntouched = [this](const TempDir& d) {
    EXPECT_EQ(ReadBytes(d.File("cube.raw")).size(), 40u * 32 * 16 * 2);
    EXPECT_EQ(ReadBytes(d.File("cube.raw")), ReadBytes(dir_.File("cube.raw")));
  };
  const HostileCase kCases[] = {
      {"sizes_past_any_memory",  // a device has no size to refuse first
       [](const TempDir&) {
         // About 1.96e15 bytes of cube: more than a machine has, yet still countable in 64 bits,
         // so the memory check is what answers.
         return std::vector<std::string>{"-x",   "990000", "-y",        "990000", "-c",
                                         "1000", "--cube", "/dev/zero", "--out",  "{d}/view"};
       },
       1,
       "the pictures need {n} MiB of memory for 990000 x 990000 pixels and 1000 channels, but only {n} MiB are "
       "available\n",
       -1, viewFolderAbsent},
      {"sizes_past_counting",
       [](const TempDir&) {
         // About 1.6e28 bytes, past 64 bits. The file exists and is small, but the needed size
         // cannot be stated, so the message gives no byte figures.
         return std::vector<std::string>{"-x",         "2000000000", "-y",           "2000000000", "-c",
                                         "2000000000", "--cube",     "{d}/cube.raw", "--out",      "{d}/view"};
       },
       1,
       "cube file {d}/cube.raw cannot hold 2000000000 x 2000000000 pixels of 2000000000 channels: more bytes than can "
       "be counted; check -x, -y and -c\n",
       -1, viewFolderAbsent},
      {"folder_as_cube",
       [](const TempDir&) {
         return Sizes({"--cube", "{d}", "--out", "{d}/view"});
       },
       1, "cube file {d} could not be opened\n", -1, viewFolderAbsent},
      {"folder_as_counted_abundances",
       [](const TempDir&) {
         // With -n0 the count has to come from the file, which leads to the counting path instead
         // of the plain read.
         return std::vector<std::string>{"-n0", "--abundances", "{d}", "--out", "{d}/view"};
       },
       1, "abundance file {d} could not be opened\n", -1, viewFolderAbsent},
      {"pipe_as_counted_abundances",  // refused without waiting for a writer
       [](const TempDir& d) {
         ::mkfifo(d.File("pipe").c_str(), 0600);
         return std::vector<std::string>{"-n0", "--abundances", "{d}/pipe", "--out", "{d}/view"};
       },
       1, "abundance file {d}/pipe is not a regular file, so its size cannot tell the count; give the count with -n\n",
       -1, viewFolderAbsent},
      {"pipe_as_true_spectra",  // their count always comes from the size
       [](const TempDir& d) {
         ::mkfifo(d.File("pipe").c_str(), 0600);
         // Here -n is given and the pipe is refused all the same, with advice to save the data
         // first instead of advice to use -n.
         return Sizes({"--truth", "{d}/pipe", "--out", "{d}/view"});
       },
       1,
       "truth spectra file {d}/pipe is not a regular file, so its size cannot tell the count; save them to a file "
       "first\n",
       -1, viewFolderAbsent},
      {"empty_cube",
       [](const TempDir& d) {
         WriteBytes(d.File("empty.raw"), {});
         return Sizes({"--cube", "{d}/empty.raw", "--out", "{d}/view"});
       },
       1,
       "cube file {d}/empty.raw is shorter than 40 x 32 pixels of 16 channels: 40960 bytes needed, 0 found; check -x, "
       "-y and -c\n",
       -1, viewFolderAbsent},
      {"output_folder_is_a_file",
       [](const TempDir&) {
         // The cube file itself is named as the output folder, so a careless creation would
         // destroy the input.
         return Sizes({"--cube", "{d}/cube.raw", "--out", "{d}/cube.raw"});
       },
       1, "output folder {d}/cube.raw could not be created\n", -1, cubeUntouched},
      {"output_name_is_a_folder",  // known before the work: mask.png is not made either
       [](const TempDir& d) {
         // A folder already sits where the stack should go.
         std::filesystem::create_directories(d.File("view/cube.tif"));
         return Sizes({"--cube", "{d}/cube.raw", "--out", "{d}/view"});
       },
       1, "output file {d}/view/cube.tif could not be opened\n", -1,
       [](const TempDir& d) { EXPECT_FALSE(std::filesystem::exists(d.File("view/mask.png"))); }},
      {"output_name_links_to_the_input",
       [](const TempDir& d) {
         std::filesystem::create_directories(d.File("view"));
         // The link's target is relative to the folder that holds the link, so ../cube.raw leads
         // back to the input; writing through it would overwrite the data being read.
         std::filesystem::create_symlink("../cube.raw", d.File("view/cube.tif"));
         return Sizes({"--cube", "{d}/cube.raw", "--out", "{d}/view"});
       },
       1, "output file {d}/view/cube.tif is the cube file {d}/cube.raw; choose another folder\n", -1, cubeUntouched},
      {"full_disk_by_a_file_size_limit",  // mask.png is larger than the limit, cube.tif not
       [&earlier](const TempDir& d) {
         std::filesystem::create_directories(d.File("view"));
         // Has to survive: the new picture fails part of the way, and the old bytes must still be
         // there.
         WriteBytes(d.File("view/mask.png"), earlier);
         return Sizes({"--cube", "{d}/cube.raw", "--out", "{d}/view"});
       },
       1,
       std::string(kSkippedWithCubeOnly) +
           "output file {d}/view/mask.png could not be written completely; any earlier file of that name is unchanged\n"
           "wrote {d}/view/cube.tif  (cube, 16-bit, one page per channel)\n",
       50000,
       [&earlier](const TempDir& d) {
         // One failed output does not stop the rest: the old mask is intact while the stack, made
         // after it, is complete with its 16 pages.
         EXPECT_EQ(ReadBytes(d.File("view/mask.png")), earlier);
         std::vector<cv::Mat> pages;
         EXPECT_TRUE(cv::imreadmulti(d.File("view/cube.tif"), pages));
         EXPECT_EQ(pages.size(), 16u);
       }},
      {"output_on_a_full_device",
       [](const TempDir& d) {
         std::filesystem::create_directories(d.File("view"));
         // /dev/full can be opened but fails every write for lack of space, so the error appears
         // only once data is written.
         std::filesystem::create_symlink("/dev/full", d.File("view/mask.png"));
         return Sizes({"--cube", "{d}/cube.raw", "--out", "{d}/view"});
       },
       1,
       std::string(kSkippedWithCubeOnly) +
           "output file {d}/view/mask.png could not be written completely; any earlier file of that name is unchanged\n"
           "wrote {d}/view/cube.tif  (cube, 16-bit, one page per channel)\n"},
      {"spectra_not_finite",
       [](const TempDir& d) {
         // 16 channels of 3 components. The spoiled values are channel 5, component 0 and channel
         // 9, component 1, counted from 0; these are the 2 values that the messages report as left
         // out. The run still succeeds.
         std::vector<double> values(16 * 3, 0.5);
         values[5 * 3] = std::nan("");
         values[9 * 3 + 1] = HUGE_VAL;
         std::vector<unsigned char> bytes(values.size() * 8);
         std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian, as the file
         WriteBytes(d.File("nan.raw"), bytes);
         return Sizes({"--spectra", "{d}/nan.raw", "--out", "{d}/view"});
       },
       0,
       "skipped composite.png, component-<k>.png, abundances.tif: needs --abundances\n"
       "wrote {d}/view/spectra.svg  (spectra plot; 2 values left out: not finite, or beyond +-1e300)\n"
       "wrote {d}/view/spectra.png  (spectra plot; 2 values left out: not finite, or beyond +-1e300)\n"
       "skipped residual.png: needs --cube, --spectra and --abundances\n"
       "skipped mask.png, cube.tif: needs --cube\n"
       "pictures are in {d}/view\n",
       -1,
       [](const TempDir& d) {
         const std::vector<unsigned char> svg = ReadBytes(d.File("view/spectra.svg"));
         const std::string text(svg.begin(), svg.end());
         // Neither word may get into the plot's coordinates or its text.
         EXPECT_EQ(text.find("nan"), std::string::npos);
         EXPECT_EQ(text.find("inf"), std::string::npos);
       }},
      {"picture_wider_than_a_png",  // the stack is still made; libpng says nothing
       [](const TempDir& d) {
         // One row of 1000001 pixels with a single 2-byte value each, wider than the 990000 that
         // the pictures allow.
         WriteBytes(d.File("wide.raw"), std::vector<unsigned char>(2 * 1000001, 9));
         return std::vector<std::string>{"-x", "1000001", "-y",           "1",     "-c",
                                         "1",  "--cube",  "{d}/wide.raw", "--out", "{d}/view"};
       },
       0,
       std::string(kSkippedWithCubeOnly) +
           "skipped mask.png: pictures are made for images of at most 990000 x 990000 pixels (a PNG's limit, with room "
           "for the legend)\n"
           "wrote {d}/view/cube.tif  (cube, 16-bit, one page per channel)\n"
           "pictures are in {d}/view\n",
       -1, [](const TempDir& d) { EXPECT_FALSE(std::filesystem::exists(d.File("view/mask.png"))); }},
  };
  // The steps keep their order: a fresh folder, the case's own preparation, the run, the general
  // checks, then the case's own check.
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Each case gets its own copy of the cube, so one that damaged it could not affect the next.
    std::filesystem::copy_file(dir_.File("cube.raw"), d.File("cube.raw"));
    std::vector<std::string> args = c.setUp(d);
    // Puts the real folder in place of {d}, which the table could not know.
    for (std::string& arg : args) arg = Fill(arg, d.Path().string());
    const auto run = RunProgram(TOLVARAN_VIEW_EXE, args, c.fileSizeLimit);
    EXPECT_EQ(run.status, c.status);
    // The folder is filled in here too, while {n} is left for the matcher, because memory figures
    // differ between machines.
    EXPECT_TRUE(MatchesMessage(run.out, Fill(c.out, d.Path().string()))) << run.out;
    EXPECT_EQ(run.err, "");
    // Compared with an empty list instead of asking for emptiness, so a failure prints the names
    // of the files left.
    EXPECT_EQ(Leftovers(d.Path()), std::vector<std::string>{});
    // An empty function counts as false; a case without a check ends here.
    if (c.check) c.check(d);
  }
}

// The sizes of the report: 160 GB of cube on a file that claims them.
TEST_F(ViewProgram, CubeBeyondTheMachinesMemoryIsRefusedBeforeAllocating) {
  view::ViewSizes sizes;
  sizes.width = 50000;
  sizes.height = 50000;
  sizes.channels = 32;
  sizes.cube = true;
  const std::uint64_t available = platform::AvailableMemoryBytes();
  // The refusal can be expected only if the memory is known and smaller than the estimate; a
  // figure of 0 also skips the test.
  if (available == 0 || available >= view::ViewPeakBytes(sizes)) GTEST_SKIP() << "this machine could hold it";
  const std::string big = dir_.File("big.raw");
  WriteBytes(big, {});
  std::error_code ec;
  // Extends the empty file without writing data, so it claims 160 GB and takes almost no disk. The
  // ull makes the product 64 bits wide: 50000 * 50000 alone is 2.5e9, too much for a 32-bit int.
  std::filesystem::resize_file(big, 50000ull * 50000 * 32 * 2, ec);
  if (ec) GTEST_SKIP() << "the file system takes no sparse file of 160 GB: " << ec.message();
  const auto run = RunProgram(TOLVARAN_VIEW_EXE,
                              {"-x", "50000", "-y", "50000", "-c", "32", "--cube", big, "--out", dir_.File("view")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      MatchesMessage(run.out,
                     "the pictures need {n} MiB of memory for 50000 x 50000 pixels and 32 channels, but only {n} MiB "
                     "are available\n"))
      << run.out;
}

// Memory that runs out after the check (an address-space limit the check
// cannot see) ends in a message, with no temporary file left.
TEST_F(ViewProgram, MemoryRunningOutAfterTheCheckIsAMessage) {
#ifdef VIEW_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves, and aborts on failure";
#endif
  // The cube needs 4000 * 4000 * 16 * 2 = 512000000 bytes, about 488 MiB, more than the 400 MiB of
  // address space allowed below. /dev/zero supplies the data without a large file.
  const std::vector<std::string> args = {"-x", "4000",   "-y",        "4000",  "-c",
                                         "16", "--cube", "/dev/zero", "--out", dir_.File("view")};
  const LimitedRun run = RunLimited(args, std::int64_t{400} << 20);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "not enough memory for the pictures\n");
  EXPECT_EQ(Leftovers(dir_.Path()), std::vector<std::string>{});
}

// A reader of the messages that went away does not stop the run.
TEST_F(ViewProgram, LostReaderOfMessagesStillGetsEveryFile) {
  const LimitedRun run = RunLimited(Args({}), -1, true);
  // A death by SIGPIPE, signal 13, would show here as 141.
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(cv::imread(dir_.File("view/mask.png")).empty());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("view/cube.tif")));
}

// The estimate the memory check uses covers what a run with every file
// takes at its peak.
TEST(ViewMemory, EstimateCoversTheMeasuredPeak) {
#ifdef VIEW_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine are no measure of the program";
#endif
  // The cube alone is 512 * 512 * 32 * 2 bytes, 16 MiB.
  TempDir dir;
  const auto made =
      RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", "512", "-y", "512", "-c", "32", "-n", "3", dir.Path().string()});
  ASSERT_EQ(made.status, 0) << made.out;
  // Neither -x, -y nor -c is passed, so this run depends on the defaults being 512, 512 and 32; if
  // they change, the files no longer fit.
  const LimitedRun run = RunLimited(
      {"-n", "3", "--cube", dir.File("cube.raw"), "--abundances", dir.File("truth_abundances.raw"), "--spectra",
       dir.File("truth_spectra.raw"), "--truth", dir.File("truth_spectra.raw"), "--out", dir.File("view")},
      -1);
  ASSERT_EQ(run.status, 0) << run.out;
  // Filled by position, so the values must keep to the order of the members in ViewSizes, and they
  // must describe the same run as above.
  view::ViewSizes sizes{512, 512, 32, 3, 3, true, true, true, true};
  // Linux reports the peak in KiB, the estimate is in bytes.
  EXPECT_LE(static_cast<std::uint64_t>(run.maxRssKiB) * 1024, view::ViewPeakBytes(sizes));
  // Puts both figures into the test report, where the margin can be followed even while the test
  // passes.
  RecordProperty("peak_kib", std::to_string(run.maxRssKiB));
  RecordProperty("estimate_kib", std::to_string(view::ViewPeakBytes(sizes) / 1024));
}

// As root, a read-only and a nearly full file system.
TEST_F(ViewProgram, ReadOnlyAndFullFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string readOnly = dir_.File("ro"), full = dir_.File("full");
  std::filesystem::create_directory(readOnly);
  std::filesystem::create_directory(full);
  if (::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  // This --out comes after the one from Args and replaces it.
  const auto refused = RunProgram(TOLVARAN_VIEW_EXE, Args({"--out", readOnly}));
  ::umount(readOnly.c_str());
  // Checked after unmounting, so a failure leaves no mount behind in the temporary folder.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "output file " + readOnly + "/mask.png could not be opened\n");

  // The same run into an ordinary folder gives the bytes that the stack on the small file system
  // is compared with.
  ASSERT_EQ(RunProgram(TOLVARAN_VIEW_EXE, Args({"--out", dir_.File("reference")})).status, 0);
  // An error is a failure here and no longer a reason to skip, since the first mount has shown
  // that tmpfs works.
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // An old, shorter stack that the run has to replace.
  WriteBytes(full + "/cube.tif", {'o', 'l', 'd'});
  const auto run = RunProgram(TOLVARAN_VIEW_EXE, Args({"--out", full}));
  // Everything of interest is collected while the file system is mounted; after the unmount its
  // files are gone.
  const std::vector<unsigned char> cubeTif = ReadBytes(full + "/cube.tif");
  const std::vector<std::string> left = Leftovers(full);
  const bool maskWritten = std::filesystem::exists(full + "/mask.png");
  ::umount(full.c_str());
  // The mask (80 KB) does not fit; the cube's stack (44 KB) does once the
  // mask's temporary file is gone, and replaces the old one.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(kSkippedWithCubeOnly) + "output file " + full +
                         "/mask.png could not be written completely; any earlier file of that name is unchanged\n"
                         "wrote " +
                         full + "/cube.tif  (cube, 16-bit, one page per channel)\n");
  EXPECT_FALSE(maskWritten);
  EXPECT_EQ(left, std::vector<std::string>{});
  // Equal byte for byte, so the stack was written whole in spite of the failure just before it.
  EXPECT_EQ(cubeTif, ReadBytes(dir_.File("reference/cube.tif")));
}

}  // namespace
