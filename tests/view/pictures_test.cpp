#include <limits>

#include <gtest/gtest.h>

#include "view/annotations.h"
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
  s.values = {0, 1, 1, 0.5, 0.5, 0};
  RawSpectra truth = s;
  truth.components = 1;
  truth.values = {1, 0.5, 0};
  const SpectraPlot plot = MakeSpectraPlot(&s, &truth, true, 500.0, 600.0);
  EXPECT_EQ(plot.x, (std::vector<double>{500.0, 550.0, 600.0}));
  EXPECT_EQ(plot.xLabel, "wavelength (nm)");
  ASSERT_EQ(plot.series.size(), 3u);
  EXPECT_EQ(plot.series[0].label, "component 1 (peak 550 nm)");
  EXPECT_EQ(plot.series[1].label, "component 2 (peak 500 nm)");
  EXPECT_EQ(plot.series[1].values, (std::vector<double>{1, 0.5, 0}));
  EXPECT_FALSE(plot.series[1].dashed);
  EXPECT_EQ(plot.series[2].label, "true 1 (peak 500 nm)");
  EXPECT_TRUE(plot.series[2].dashed);
  const std::string svg = SpectraSvg(plot);
  EXPECT_NE(svg.find(">wavelength (nm)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">component 1 (peak 550 nm)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">true 1 (peak 500 nm)</text>"), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  const SpectraPlot channels = MakeSpectraPlot(&s, nullptr, false, 0, 0);
  // Without wavelengths channels count from 1, as the peaks in the legend.
  EXPECT_EQ(channels.x, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(channels.xLabel, "channel");
  EXPECT_EQ(channels.series[0].label, "component 1 (peak channel 2)");
  EXPECT_NE(SpectraSvg(channels).find(">component 2 (peak channel 1)</text>"), std::string::npos);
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

RawSpectra Spectra(int channels, int components, std::vector<double> values) {
  RawSpectra s;
  s.channels = channels;
  s.components = components;
  s.values = std::move(values);
  return s;
}

TEST(Legends, ComponentsAreNamedByTheirPeak) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Component 1 peaks in channel 3, component 2 in channel 1 (a tie goes to
  // the first), component 3 has nothing plottable, and a NaN is no peak.
  const RawSpectra s = Spectra(3, 3, {0.2, 1.0, nan, 0.5, 1.0, nan, 1.0, nan, nan});
  ViewOptions options = DefaultViewOptions();
  EXPECT_EQ(PeakChannel(s, 0), 2);
  EXPECT_EQ(PeakChannel(s, 1), 0);
  EXPECT_EQ(PeakChannel(s, 2), -1);
  EXPECT_EQ(ComponentLabels(3, &s, options),
            (std::vector<std::string>{"component 1 (peak channel 3)", "component 2 (peak channel 1)", "component 3"}));
  options.hasWavelengths = true;
  options.firstWavelength = 500.0;
  options.lastWavelength = 520.5;
  EXPECT_EQ(ComponentLabels(3, &s, options),
            (std::vector<std::string>{"component 1 (peak 520.5 nm)", "component 2 (peak 500 nm)", "component 3"}));
  EXPECT_EQ(ComponentLabels(2, nullptr, options), (std::vector<std::string>{"component 1", "component 2"}));
}

TEST(ScaleBars, RoundLengthNearAQuarterOfTheWidth) {
  struct Case {
    const char* name;
    int width;
    double pixelSize;  // um
    int pixels;
    const char* label;
  };
  const Case kCases[] = {
      {"quarter_rounds_down_to_5", 160, 0.2, 25, "5 um (pixel 200 nm)"},
      {"quarter_rounds_down_to_10", 512, 0.1, 100, "10 um (pixel 100 nm)"},
      {"bar_not_a_whole_number_of_pixels", 40, 0.65, 8, "5 um (pixel 650 nm)"},
      {"millimetres", 1000, 2000.0, 250, "500 mm (pixel 2 mm)"},
      {"image_narrower_than_a_bar_of_one_pixel", 2, 0.3, 2, "500 nm (pixel 300 nm)"},
      {"no_pixel_size", 512, 0.0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScaleBar bar = ChooseScaleBar(c.width, c.pixelSize);
    EXPECT_EQ(bar.pixels, c.pixels);
    EXPECT_EQ(bar.label, c.label);
  }
}

// The longest run of `colour` starting at column 10 in the rows from `top`:
// the scale bar, drawn there in each picture's text colour.
template <typename Pixel>
int BarRun(const cv::Mat& canvas, int top, Pixel colour) {
  int longest = 0;
  for (int y = top; y < canvas.rows; ++y) {
    int run = 0;
    while (10 + run < canvas.cols && canvas.at<Pixel>(y, 10 + run) == colour) ++run;
    longest = std::max(longest, run);
  }
  return longest;
}

// Every picture of the image shows the scale bar at the image's own scale,
// and none without a pixel size.
TEST(ScaleBars, EveryPictureOfTheImageShowsIt) {
  const int w = 160, h = 12;
  std::vector<std::uint16_t> values;
  for (int p = 0; p < w * h; ++p) values.push_back(static_cast<std::uint16_t>(p % 97));
  const RawImage a = Image(w, h, 1, values);
  const std::vector<DisplayRange> ranges = ComponentRanges(a);
  const std::vector<double> residuals(static_cast<std::size_t>(w * h), 0.1);
  const cv::Vec3b light(235, 235, 235), dark(20, 20, 20);
  const unsigned char greyText = 20;
  for (const ScaleBar& bar : {ChooseScaleBar(w, 0.2), ScaleBar{}}) {
    SCOPED_TRACE(bar.label);
    const std::vector<int> runs = {
        BarRun(CompositeWithLegend(a, ranges, {"component 1"}, bar), h, light),
        BarRun(ComponentPicture(a, 0, ranges[0], "component 1", bar), 200, greyText),
        BarRun(ResidualMap(residuals, w, h, bar), 200, dark),
        BarRun(MaskPicture(a, ClassifySamples(a, 4096), 4096, bar), h, dark),
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      if (bar.pixels > 0) EXPECT_EQ(runs[i], 25);
      else EXPECT_LT(runs[i], 25);  // strokes of the text, never a bar
    }
  }
}

TEST(ComponentPicture, ColourBarRunsFromBlackToWhiteWithItsValues) {
  const RawImage a = Image(4, 1, 1, {10, 20, 30, 40});
  const DisplayRange range{20, 30};
  const cv::Mat picture = ComponentPicture(a, 0, range, "component 1 (peak 520 nm)");
  ASSERT_EQ(picture.type(), CV_8UC1);
  // The image itself as ComponentGrey draws it.
  const cv::Mat grey = ComponentGrey(a, 0, range);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(picture.at<unsigned char>(0, x), grey.at<unsigned char>(0, x));
  const ColourBarPlace place = ComponentBarPlace(4, 1);
  const int middle = place.left + place.width / 2;
  EXPECT_EQ(picture.at<unsigned char>(place.top, middle), 255);
  EXPECT_EQ(picture.at<unsigned char>(place.bottom, middle), 0);
  for (int y = place.top + 1; y <= place.bottom; ++y)
    EXPECT_LE(picture.at<unsigned char>(y, middle), picture.at<unsigned char>(y - 1, middle)) << y;
  EXPECT_EQ(ColourBarLabels(range, 5), (std::vector<std::string>{"20", "22.5", "25", "27.5", "30+"}));
  EXPECT_EQ(ColourBarLabels({0, 65535}, 3), (std::vector<std::string>{"0", "32767.5", "65535+"}));
}

// A detector offset puts the background above Tolvaran's threshold, which
// is measured from 0: the mask marks it dark over the cube's own level.
TEST(SampleMask, DarkIsMeasuredFromTheCubesOwnLevel) {
  struct Case {
    const char* name;
    std::uint16_t offset;
    cv::Vec3b background;  // BGR
  };
  const Case kCases[] = {
      {"no_offset_is_dark_by_the_test", 0, cv::Vec3b(178, 114, 0)},
      {"offset_is_dark_over_the_level", 100, cv::Vec3b(233, 180, 86)},
  };
  const int w = 20, h = 10, channels = 8, maxGrey = 4096;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Background at the offset with a little noise, a 4 x 4 block of sample above it.
    RawImage cube = Image(w, h, channels, {});
    for (int p = 0; p < w * h; ++p) {
      const bool sample = p % w < 4 && p / w < 4;
      for (int ch = 0; ch < channels; ++ch)
        cube.values.push_back(static_cast<std::uint16_t>(c.offset + (sample ? 300 : (p + ch) % 3)));
    }
    const std::vector<SampleClass> test = ClassifySamples(cube, maxGrey);
    EXPECT_EQ(test[w * h - 1], c.offset == 0 ? SampleClass::kDark : SampleClass::kUsed);
    const std::vector<double> brightness = SummedBrightness(cube, maxGrey);
    // The darkest pixel: its noise adds up to 7 over the channels.
    EXPECT_DOUBLE_EQ(DarkLevel(brightness), (channels * c.offset + 7) / 4096.0);
    std::vector<SampleClass> marked = test;
    MarkDarkOverLevel(marked, brightness, DarkLevel(brightness));
    EXPECT_EQ(marked[w * h - 1], c.offset == 0 ? SampleClass::kDark : SampleClass::kDarkOverLevel);
    EXPECT_EQ(marked[0], SampleClass::kUsed);

    const cv::Mat picture = MaskPicture(cube, test, maxGrey);
    for (const cv::Point at : {cv::Point(w - 1, h - 1), cv::Point(10, 2), cv::Point(0, 9)})
      EXPECT_EQ(picture.at<cv::Vec3b>(at), c.background) << at;
    const cv::Vec3b sample = picture.at<cv::Vec3b>(0, 0);
    EXPECT_TRUE(sample[0] == sample[1] && sample[1] == sample[2]) << sample;  // grey: used
  }
}

}  // namespace
}  // namespace view
