/*
 * Feeds argument lists to the command-line parser of the viewer and checks either the filled
 * options or the exact error line. The parser changes an options object that the caller has set to
 * the defaults, so each test starts from a fresh one. Refusals return -1 with a single line of
 * text.
 */
#include "view/view_options.h"

#include <gtest/gtest.h>

#include "unmix/core/unmix_params.h"

namespace view {
namespace {

TEST(ViewOptions, SizesDefaultToTolvarans) {
  // The expected values come from the other program's own defaults instead of constants, so a
  // change on either side alone fails here.
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  const ViewOptions options = DefaultViewOptions();
  EXPECT_EQ(options.width, params.width);
  EXPECT_EQ(options.height, params.height);
  EXPECT_EQ(options.channels, params.channels);
  EXPECT_EQ(options.components, params.components);
  EXPECT_EQ(options.maxGrey, params.maxGrey);
}

TEST(ViewOptions, ValuesAttachedOrSeparateAndFilesNamed) {
  ViewOptions options = DefaultViewOptions();
  std::string error;
  // Mixes both spellings, -x640 and -y 480, and lets --wavelengths take two values. Zero is
  // accepted for -n, though not for the other sizes.
  ASSERT_EQ(ParseViewOptions({"-x640",   "-y",     "480",           "-c16",         "-n",    "0",         "-m",
                              "65535",   "--cube", "c.raw",         "--abundances", "a.raw", "--spectra", "s.raw",
                              "--truth", "t.raw",  "--wavelengths", "500",          "700.5", "--out",     "pics"},
                             options, error),
            0)
      << error;
  EXPECT_EQ(options.width, 640);
  EXPECT_EQ(options.height, 480);
  EXPECT_EQ(options.channels, 16);
  EXPECT_EQ(options.components, 0);
  EXPECT_EQ(options.maxGrey, 65535);
  EXPECT_EQ(options.cubeFile, "c.raw");
  EXPECT_EQ(options.abundanceFile, "a.raw");
  EXPECT_EQ(options.spectraFile, "s.raw");
  EXPECT_EQ(options.truthFile, "t.raw");
  EXPECT_EQ(options.outFolder, "pics");
  EXPECT_TRUE(options.hasWavelengths);
  // 500 and 700.5 have exact binary forms, so comparing with == is sound.
  EXPECT_EQ(options.firstWavelength, 500.0);
  EXPECT_EQ(options.lastWavelength, 700.5);
}

TEST(ViewOptions, HelpNeedsNothingElse) {
  ViewOptions options = DefaultViewOptions();
  std::string error;
  // Without --help this list would be refused, as it names neither an output folder nor an input
  // file.
  ASSERT_EQ(ParseViewOptions({"--help"}, options, error), 0);
  EXPECT_TRUE(options.help);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

TEST(ViewOptions, RefusesWithOneLine) {
  // The two unknown-argument cases also name no input file, so they show that a bad argument is
  // reported ahead of a missing one. In the overflow case the distance, 2e308, is past the largest
  // double, about 1.8e308, although each end is finite; its first value also starts with a dash
  // and still has to be read as a number.
  const BadCase kCases[] = {
      {"value_not_a_number", {"-x64a", "--cube", "c", "--out", "o"}, "could not read a whole number for -x: \"64a\"\n"},
      {"value_missing_at_end", {"--cube", "c", "--out", "o", "-y"}, "could not read a whole number for -y: \"\"\n"},
      {"unknown_letter", {"-s", "f", "--out", "o"}, "unknown option -s (see --help)\n"},
      {"positional", {"cube.raw", "--out", "o"}, "unknown argument cube.raw (see --help)\n"},
      {"file_name_missing", {"--out", "o", "--cube"}, "--cube needs a file name\n"},
      {"no_folder", {"--cube", "c"}, "no output folder: give --out <folder>\n"},
      {"no_file", {"--out", "o"}, "nothing to show: give at least one of --cube, --abundances, --spectra, --truth\n"},
      {"zero_width", {"-x", "0", "--cube", "c", "--out", "o"}, "-x, -y, -c and -m must be at least 1\n"},
      {"zero_grey", {"-m0", "--cube", "c", "--out", "o"}, "-x, -y, -c and -m must be at least 1\n"},
      {"one_wavelength",
       {"--cube", "c", "--out", "o", "--wavelengths", "500"},
       "--wavelengths needs two numbers: the wavelengths of the first and the last channel\n"},
      {"equal_wavelengths",
       {"--cube", "c", "--out", "o", "--wavelengths", "500", "500"},
       "--wavelengths needs two different wavelengths\n"},
      {"wavelengths_whose_spacing_overflows",
       {"--cube", "c", "--out", "o", "--wavelengths", "-1e308", "1e308"},
       "--wavelengths needs two wavelengths between -1e9 and 1e9 nm\n"},
      {"more_components_than_shown",
       {"-n65", "--cube", "c", "--out", "o"},
       "-n must be at most 64, the most components the pictures show\n"},
  };
  for (const BadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so nothing parsed from the case before can hide or cause a
    // refusal.
    ViewOptions options = DefaultViewOptions();
    std::string error;
    EXPECT_EQ(ParseViewOptions(c.args, options, error), -1);
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace view
