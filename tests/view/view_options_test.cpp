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

// The step form is resolved against -c wherever it stands; lengths take a unit.
TEST(ViewOptions, WavelengthStepsAndPixelSizes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double first, last, pixelSize;
  };
  const Case kCases[] = {
      {"step_before_channels", {"--wavelengths", "480:10", "-c", "32"}, 480.0, 790.0, 0.0},
      {"falling_step", {"-c4", "--wavelengths", "700:-5.5"}, 700.0, 683.5, 0.0},
      {"one_channel", {"-c1", "--wavelengths", "500:10"}, 500.0, 500.0, 0.0},
      {"last_form_wins", {"-c4", "--wavelengths", "480:10", "--wavelengths", "500", "600"}, 500.0, 600.0, 0.0},
      {"micrometres", {"--pixel-size", "0.2um"}, 0.0, 0.0, 0.2},
      {"no_unit_is_micrometres", {"--pixel-size", "0.65"}, 0.0, 0.0, 0.65},
      {"micro_sign", {"--pixel-size", "0.5 \xc2\xb5m"}, 0.0, 0.0, 0.5},
      {"nanometres", {"--pixel-size", "250nm"}, 0.0, 0.0, 0.25},
      {"millimetres", {"--pixel-size", "0.002mm"}, 0.0, 0.0, 2.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ViewOptions options = DefaultViewOptions();
    std::vector<std::string> args = c.args;
    for (const char* more : {"--cube", "c", "--out", "o"}) args.push_back(more);
    std::string error;
    ASSERT_EQ(ParseViewOptions(args, options, error), 0) << error;
    EXPECT_EQ(options.hasWavelengths, c.last != 0.0);
    EXPECT_DOUBLE_EQ(options.firstWavelength, c.first);
    EXPECT_DOUBLE_EQ(options.lastWavelength, c.last);
    EXPECT_DOUBLE_EQ(options.pixelSize, c.pixelSize);
  }
  ViewOptions options = DefaultViewOptions();
  std::string error;
  ASSERT_EQ(ParseViewOptions({"-c", "32", "--wavelengths", "480:10", "--cube", "c", "--out", "o"}, options, error), 0);
  EXPECT_DOUBLE_EQ(ChannelWavelength(options, 0, 32), 480.0);
  EXPECT_DOUBLE_EQ(ChannelWavelength(options, 5, 32), 530.0);
  EXPECT_DOUBLE_EQ(ChannelWavelength(options, 31, 32), 790.0);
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
      {"step_not_a_number",
       {"--cube", "c", "--out", "o", "--wavelengths", "480:ten"},
       "--wavelengths needs FIRST:STEP, two numbers: the first channel's wavelength and the step\n"},
      {"step_zero",
       {"--cube", "c", "--out", "o", "--wavelengths", "480:0"},
       "--wavelengths needs a step other than 0\n"},
      {"step_past_the_bound",
       {"-c", "32", "--cube", "c", "--out", "o", "--wavelengths", "1:1e8"},
       "--wavelengths: the last channel's wavelength would be beyond 1e9 nm\n"},
      {"pixel_size_zero",
       {"--cube", "c", "--out", "o", "--pixel-size", "0um"},
       "--pixel-size needs a positive length of at most 1 m, such as 0.2um, 200nm or 0.0002mm\n"},
      {"pixel_size_negative",
       {"--cube", "c", "--out", "o", "--pixel-size", "-0.2"},
       "--pixel-size needs a positive length of at most 1 m, such as 0.2um, 200nm or 0.0002mm\n"},
      {"pixel_size_unknown_unit",
       {"--cube", "c", "--out", "o", "--pixel-size", "0.2in"},
       "--pixel-size needs a positive length of at most 1 m, such as 0.2um, 200nm or 0.0002mm\n"},
      {"pixel_size_missing",
       {"--cube", "c", "--out", "o", "--pixel-size"},
       "--pixel-size needs a positive length of at most 1 m, such as 0.2um, 200nm or 0.0002mm\n"},
      {"more_components_than_shown",
       {"-n65", "--cube", "c", "--out", "o"},
       "-n must be at most 64, the most components the pictures show\n"},
  };
  for (const BadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ViewOptions options = DefaultViewOptions();
    std::string error;
    EXPECT_EQ(ParseViewOptions(c.args, options, error), -1);
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace view
