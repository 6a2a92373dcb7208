#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/temp_dir.h"

namespace {

using testing_support::ReadBytes;
using testing_support::RunProgram;
using testing_support::TempDir;

// A small sample with known truth, made by the project's own sample writer.
class ViewProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = RunProgram(MAKE_SAMPLE_CUBE_EXE, {"-x", "40", "-y", "32", "-c", "16", "-n", "3", dir_.Path().string()});
    ASSERT_EQ(made.status, 0) << made.out;
  }
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"-x", "40", "-y32", "-c", "16", "--cube", dir_.File("cube.raw"),
                                     "--out", dir_.File("view")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir dir_;
};

// The 16-bit little-endian values of a raw file as one column per page.
std::vector<std::uint16_t> RawValues(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  std::vector<std::uint16_t> values;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    values.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return values;
}

// The pages of a TIFF interleaved back into the raw file's pixel order.
std::vector<double> TiffValuesInRawOrder(const std::string& path) {
  std::vector<cv::Mat> pages;
  if (!cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED)) return {};
  const std::size_t planes = pages.size();
  std::vector<double> values(planes * pages[0].total());
  for (std::size_t k = 0; k < planes; ++k) {
    cv::Mat page;
    pages[k].convertTo(page, CV_64F);
    for (int p = 0; p < static_cast<int>(page.total()); ++p)
      values[static_cast<std::size_t>(p) * planes + k] = page.at<double>(p / page.cols, p % page.cols);
  }
  return values;
}

TEST_F(ViewProgram, WritesEveryPictureAndStacksThatRoundTrip) {
  const auto run = RunProgram(TOLVARAN_VIEW_EXE,
                              Args({"-n", "3", "--abundances", dir_.File("truth_abundances.raw"), "--spectra",
                                    dir_.File("truth_spectra.raw"), "--truth", dir_.File("truth_spectra.raw"),
                                    "--wavelengths", "480", "680"}));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("pictures are in " + dir_.File("view") + "\n"), std::string::npos) << run.out;
  for (const char* name : {"composite.png", "component-1.png", "component-3.png", "spectra.png", "residual.png",
                           "mask.png"}) {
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
  const Case kCases[] = {
      {"too_few_channels", {"-c", "8"},
       "cube file " + dir_.File("cube.raw") +
           " is longer than 40 x 32 pixels of 8 channels: 20480 bytes needed, 40960 found; check -x, -y and -c\n"},
      {"too_many_lines", {"-y", "33"},
       "cube file " + dir_.File("cube.raw") +
           " is shorter than 40 x 33 pixels of 16 channels: 42240 bytes needed, 40960 found; check -x, -y and -c\n"},
      {"default_component_count", {"--abundances", dir_.File("truth_abundances.raw")},
       "abundance file " + dir_.File("truth_abundances.raw") +
           " is longer than 40 x 32 pixels of 2 components: 5120 bytes needed, 7680 found; check -x, -y and -n\n"},
      {"spectra_of_other_count", {"--spectra", dir_.File("truth_spectra.raw")},
       "spectra file " + dir_.File("truth_spectra.raw") +
           " is longer than 16 channels of 2 components: 256 bytes needed, 384 found; check -c and -n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = RunProgram(TOLVARAN_VIEW_EXE, Args(c.extra));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("view")));
  }
}

}  // namespace
