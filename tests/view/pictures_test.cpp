/*
 * Checks the helpers that turn raw images and spectra into something to look at: display ranges,
 * colour and grey pictures, residuals, sample classes and the spectra plot with its ticks. Inputs
 * are tiny literals, mostly built through Image, so the expected values can be worked out by hand.
 * The tests share no state and need no order.
 */
#include <limits>

#include <gtest/gtest.h>

#include "view/composite.h"
#include "view/palette.h"
#include "view/residual_map.h"
#include "view/robust_scale.h"
#include "view/sample_mask.h"
#include "view/spectra_plot.h"

namespace view {
namespace {

// Values run pixel by pixel, with the planes of one pixel next to each other. The length is not
// compared with width * height * planes, so the caller must pass exactly that many.
RawImage Image(int width, int height, int planes, std::vector<std::uint16_t> values) {
  RawImage image;
  image.width = width;
  image.height = height;
  image.planes = planes;
  image.values = std::move(values);
  return image;
}

TEST(RobustScale, PercentileIsTheLowerNearestRank) {
  std::vector<double> values;
  // Descending input makes Percentile find the order itself. With 201 values the rank is the
  // fraction times 200, so 0.005 picks value 1 and 0.995 picks value 199.
  for (int i = 200; i >= 0; --i) values.push_back(i);  // 0 ... 200, unsorted
  EXPECT_EQ(Percentile(values, 0.0), 0.0);
  EXPECT_EQ(Percentile(values, 0.005), 1.0);
  EXPECT_EQ(Percentile(values, 0.995), 199.0);
  EXPECT_EQ(Percentile(values, 1.0), 200.0);
  // An empty list has no rank to pick and yields 0.
  EXPECT_EQ(Percentile({}, 0.5), 0.0);
}

TEST(RobustScale, FlatImageStillGetsARange) {
  const DisplayRange range = RobustRange(std::vector<double>(10, 7.0));
  EXPECT_EQ(range.low, 7.0);
  // Both percentiles are 7, which would leave a range of zero width to divide by; the top is
  // therefore low + 1.
  EXPECT_EQ(range.high, 8.0);
  EXPECT_EQ(ScaleToUnit(7.0, range), 0.0);
  // (100 - 7) / 1 = 93 is clamped to 1.
  EXPECT_EQ(ScaleToUnit(100.0, range), 1.0);
}

TEST(Composite, EachComponentShowsInItsOwnColour) {
  // Pixel 0 nothing, pixel k+1 only component k at the top of its range.
  const RawImage a = Image(4, 1, 3, {0, 0, 0, 50, 0, 0, 0, 60, 0, 0, 0, 70});
  // Each range ends at its component's lit value, so that pixel scales to exactly 1 and takes the
  // full palette colour.
  const std::vector<DisplayRange> ranges = {{0, 50}, {0, 60}, {0, 70}};
  const cv::Mat picture = CompositePixels(a, ranges);
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Rgb c = ComponentColour(k);
    // OpenCV pixels are stored blue, green, red, hence the reversed order.
    EXPECT_EQ(picture.at<cv::Vec3b>(0, k + 1), cv::Vec3b(c.b, c.g, c.r));
  }
}

TEST(Composite, PaletteColoursAreDistinct) {
  for (std::size_t i = 0; i < kComponentColours.size(); ++i)
    for (std::size_t j = i + 1; j < kComponentColours.size(); ++j) {
      const Rgb a = kComponentColours[i], b = kComponentColours[j];
      EXPECT_FALSE(a.r == b.r && a.g == b.g && a.b == b.b) << i << " " << j;
    }
}

TEST(Composite, GreyClipsOutsideTheRange) {
  const RawImage a = Image(4, 1, 1, {10, 20, 30, 40});
  // With the range 20 to 30, the values 20 and 30 land on 0 and 255 by scaling, while 10 and 40
  // would scale to -1 and 2 and are clipped.
  const cv::Mat grey = ComponentGrey(a, 0, {20, 30});
  EXPECT_EQ(grey.at<unsigned char>(0, 0), 0);
  EXPECT_EQ(grey.at<unsigned char>(0, 1), 0);
  EXPECT_EQ(grey.at<unsigned char>(0, 2), 255);
  EXPECT_EQ(grey.at<unsigned char>(0, 3), 255);
}

TEST(Residual, RelativeNormOfWhatTheSpectraDoNotExplain) {
  // 2 channels, 1 component with spectrum (1, 0.5).
  RawSpectra s;
  s.channels = 2;
  s.components = 1;
  s.values = {1.0, 0.5};
  struct Case {
    const char* name;
    std::uint16_t x0, x1, a;
    double expected;
  };
  // The model is the abundance times (1, 0.5), and the result is the norm of pixel minus model
  // over the norm of the pixel. Abundance 3 gives (3, 1.5) against (3, 4). A black pixel has norm
  // 0, so the ratio is replaced by 0 when the model is black too and by 1 otherwise.
  const Case kCases[] = {
      {"explained", 8, 4, 8, 0.0},
      {"nothing_explained", 3, 4, 0, 1.0},
      {"part_explained", 3, 4, 3, 2.5 / 5.0},  // misfit (0, 2.5), norm 5
      {"black_pixel_black_model", 0, 0, 0, 0.0},
      {"black_pixel_bright_model", 0, 0, 9, 1.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RawImage cube = Image(1, 1, 2, {c.x0, c.x1});
    const RawImage a = Image(1, 1, 1, {c.a});
    EXPECT_DOUBLE_EQ(RelativeResiduals(cube, s, a)[0], c.expected);
  }
}

TEST(SampleMask, ThresholdsAreStrictAsInTheSearch) {
  struct Case {
    const char* name;
    int maxGrey;
    std::vector<std::uint16_t> pixel;
    SampleClass expected;
  };
  // The saturation rows fit a limit of 0.9 * maxGrey, tested on each channel alone: 0.9 * 4096 =
  // 3686.4 lies between 3686 and 3687. Darkness is tested on the sum: with maxGrey 40, a sum of 4
  // is still dark and 5 is used.
  const Case kCases[] = {
      {"black", 10, {0}, SampleClass::kDark},
      {"brightness_at_threshold_is_dark", 10, {1}, SampleClass::kDark},
      {"brightness_above_threshold", 10, {2}, SampleClass::kUsed},
      {"at_saturation_is_not_saturated", 10, {9}, SampleClass::kUsed},
      {"above_saturation", 10, {10}, SampleClass::kSaturated},
      {"one_channel_saturates", 10, {0, 10, 0}, SampleClass::kSaturated},
      {"sum_over_channels", 40, {1, 1, 1, 1}, SampleClass::kDark},
      {"sum_over_channels_above", 40, {1, 1, 1, 2}, SampleClass::kUsed},
      {"twelve_bit_below", 4096, {3686}, SampleClass::kUsed},
      {"twelve_bit_above", 4096, {3687}, SampleClass::kSaturated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RawImage cube = Image(1, 1, static_cast<int>(c.pixel.size()), c.pixel);
    EXPECT_EQ(ClassifySamples(cube, c.maxGrey)[0], c.expected);
  }
}

TEST(SpectraPlot, AxisFollowsWavelengthsAndTruthIsDashed) {
  RawSpectra s;
  s.channels = 3;
  s.components = 2;
  // Stored channel by channel with the components side by side: component 1 is (0, 1, 0.5) and
  // component 2 is (1, 0.5, 0).
  s.values = {0, 1, 1, 0.5, 0.5, 0};
  RawSpectra truth = s;
  truth.components = 1;
  truth.values = {1, 0.5, 0};
  // The wavelengths spread evenly from first to last channel, a step of (600 - 500) / 2 = 50.
  const SpectraPlot plot = MakeSpectraPlot(&s, &truth, true, 500.0, 600.0);
  EXPECT_EQ(plot.x, (std::vector<double>{500.0, 550.0, 600.0}));
  EXPECT_EQ(plot.xLabel, "wavelength (nm)");
  // The two fitted spectra come first and the true one follows; labels count from 1, so series[1]
  // is component 2.
  ASSERT_EQ(plot.series.size(), 3u);
  EXPECT_EQ(plot.series[1].label, "component 2");
  EXPECT_EQ(plot.series[1].values, (std::vector<double>{1, 0.5, 0}));
  EXPECT_FALSE(plot.series[1].dashed);
  EXPECT_EQ(plot.series[2].label, "true 1");
  EXPECT_TRUE(plot.series[2].dashed);
  const std::string svg = SpectraSvg(plot);
  EXPECT_NE(svg.find(">wavelength (nm)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">true 1</text>"), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  const SpectraPlot channels = MakeSpectraPlot(&s, nullptr, false, 0, 0);
  EXPECT_EQ(channels.x, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(channels.xLabel, "channel");
}

TEST(SpectraPlot, TicksAreRoundAndCoverTheRange) {
  // The step is 5 and the next tick, 35, would lie past 31.
  EXPECT_EQ(NiceTicks(0, 31), (std::vector<double>{0, 5, 10, 15, 20, 25, 30}));
  const std::vector<double> unit = NiceTicks(-0.1, 1.0);
  ASSERT_EQ(unit.size(), 6u);  // 0, 0.2 ... 1: -0.1 lies below the first round tick
  // Multiples of 0.2 are not exact in binary, so the ticks are compared with a tolerance.
  for (std::size_t i = 0; i < unit.size(); ++i) EXPECT_NEAR(unit[i], 0.2 * static_cast<double>(i), 1e-12);
}

// NaN, infinities and values whose axis would overflow break the line; a
// point alone between them is a dot; the plot says how many were left out.
TEST(SpectraPlot, ValuesThatAreNotFiniteAreLeftOutAndCounted) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  RawSpectra s;
  s.channels = 6;
  s.components = 1;
  s.values = {0.1, 0.5, nan, 0.7, -inf, 1e301};
  const SpectraPlot plot = MakeSpectraPlot(&s, nullptr, false, 0, 0);
  EXPECT_EQ(LeftOutValues(plot), 3);
  const std::string svg = SpectraSvg(plot);
  // The note about left-out values is in the SVG too, but neither "finite" nor "1e300" contains
  // one of these strings.
  for (const char* bad : {"nan", "inf", "e+30"}) EXPECT_EQ(svg.find(bad), std::string::npos) << bad << "\n" << svg;
  std::size_t lines = 0;
  // Searching from at + 1 moves past the match just counted; from at it would find the same one
  // forever.
  for (std::size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);                               // channels 0 and 1
  EXPECT_NE(svg.find("<circle"), std::string::npos);  // channel 3 alone
  EXPECT_NE(svg.find(">3 values left out: not finite, or beyond +-1e300; the lines break there</text>"),
            std::string::npos);
  // The axis comes from the plottable values alone.
  EXPECT_NE(svg.find(">0.8</text>"), std::string::npos) << svg;
  EXPECT_FALSE(SpectraPng(plot).empty());

  // With nothing to plot there is no range for the axis, yet the SVG must still be made, without a
  // line.
  s.values.assign(6, nan);
  const SpectraPlot empty = MakeSpectraPlot(&s, nullptr, false, 0, 0);
  EXPECT_EQ(LeftOutValues(empty), 6);
  EXPECT_EQ(SpectraSvg(empty).find("<polyline"), std::string::npos);
}

TEST(SpectraPlot, TicksFarFromZeroEndInsteadOfRepeating) {
  // Past 2^53 adding 1 to a tick index changes nothing: the loop once ran on.
  const std::vector<double> ticks = NiceTicks(1e17, 1e17 + 64);
  // Doubles near 1e17 are 16 apart, so finer round ticks cannot all be told apart; only the two
  // ends remain.
  EXPECT_EQ(ticks, (std::vector<double>{1e17, 1e17 + 64}));
  // These two are neighbouring doubles, with no value between them for another tick.
  EXPECT_EQ(NiceTicks(999999999.9999999, 1e9).size(), 2u);
}

}  // namespace
}  // namespace view
