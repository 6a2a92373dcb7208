#include "view/sample_mask.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "view/picture_text.h"
#include "view/robust_scale.h"

namespace view {
namespace {

constexpr int kMinWidth = 520;
const cv::Scalar kDarkColour(178, 114, 0);        // Okabe-Ito blue, BGR
const cv::Scalar kSaturatedColour(0, 94, 213);    // Okabe-Ito vermillion, BGR
const cv::Scalar kOverLevelColour(233, 180, 86);  // Okabe-Ito sky blue, BGR
const cv::Scalar kPanelBackground(255, 255, 255);
const cv::Scalar kPanelText(20, 20, 20);

double PixelBrightness(const RawImage& cube, std::int64_t pixel, int maxGrey) {
  double sum = 0.0;
  for (int c = 0; c < cube.planes; ++c) sum += static_cast<double>(cube.At(pixel, c)) / maxGrey;
  return sum;
}

std::string Share(std::int64_t count, std::int64_t total) {
  char text[64];
  // 50 of 400 gives "50 pixels (12.5%)"; an empty picture shows 0.0% in place of dividing by zero.
  std::snprintf(text, sizeof text, "%lld pixels (%.1f%%)", static_cast<long long>(count),
                total > 0 ? 100.0 * static_cast<double>(count) / static_cast<double>(total) : 0.0);
  return text;
}

}  // namespace

std::vector<SampleClass> ClassifySamples(const RawImage& cube, int maxGrey) {
  const double saturation = kSaturationFraction * maxGrey;
  std::vector<SampleClass> classes(static_cast<std::size_t>(cube.PixelCount()), SampleClass::kUsed);
  for (std::int64_t p = 0; p < cube.PixelCount(); ++p) {
    bool saturated = false;
    for (int c = 0; c < cube.planes; ++c) saturated = saturated || cube.At(p, c) > saturation;
    if (saturated) classes[static_cast<std::size_t>(p)] = SampleClass::kSaturated;
    else if (!(PixelBrightness(cube, p, maxGrey) > kBrightnessThreshold))
      classes[static_cast<std::size_t>(p)] = SampleClass::kDark;
  }
  return classes;
}

std::vector<double> SummedBrightness(const RawImage& cube, int maxGrey) {
  std::vector<double> brightness(static_cast<std::size_t>(cube.PixelCount()));
  for (std::int64_t p = 0; p < cube.PixelCount(); ++p)
    brightness[static_cast<std::size_t>(p)] = PixelBrightness(cube, p, maxGrey);
  return brightness;
}

double DarkLevel(const std::vector<double>& brightness) { return Percentile(brightness, kLowPercentile / 100.0); }

void MarkDarkOverLevel(std::vector<SampleClass>& classes, const std::vector<double>& brightness, double level) {
  for (std::size_t p = 0; p < classes.size(); ++p)
    if (classes[p] == SampleClass::kUsed && !(brightness[p] - level > kBrightnessThreshold))
      classes[p] = SampleClass::kDarkOverLevel;
}

cv::Mat MaskPicture(const RawImage& cube, const std::vector<SampleClass>& testClasses, int maxGrey,
                    const ScaleBar& bar) {
  const std::vector<double> brightness = SummedBrightness(cube, maxGrey);
  const DisplayRange range = RobustRange(brightness);
  const double level = DarkLevel(brightness);
  std::vector<SampleClass> classes = testClasses;
  MarkDarkOverLevel(classes, brightness, level);

  std::int64_t dark = 0, saturated = 0, overLevel = 0;
  cv::Mat picture(cube.height, cube.width, CV_8UC3);
  for (int y = 0; y < cube.height; ++y) {
    auto* row = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < cube.width; ++x) {
      const auto p = static_cast<std::size_t>(static_cast<std::int64_t>(y) * cube.width + x);
      if (classes[p] == SampleClass::kDark) {
        ++dark;
        row[x] = cv::Vec3b(178, 114, 0);
      } else if (classes[p] == SampleClass::kDarkOverLevel) {
        ++overLevel;
        row[x] = cv::Vec3b(233, 180, 86);
      } else if (classes[p] == SampleClass::kSaturated) {
        ++saturated;
        row[x] = cv::Vec3b(0, 94, 213);
      } else {
        // Kept grey and never black, so a used pixel cannot pass for a mask colour.
        const auto grey = static_cast<unsigned char>(60 + std::lround(195.0 * ScaleToUnit(brightness[p], range)));
        row[x] = cv::Vec3b(grey, grey, grey);
      }
    }
  }

  const int width = std::max(cube.width, kMinWidth);
  const int textWidth = width - 20;
  char saturationText[64];
  std::snprintf(saturationText, sizeof saturationText, "%.6g", kSaturationFraction * maxGrey);
  char levelText[160];
  std::snprintf(levelText, sizeof levelText, "%.4g, %.4g grey levels a channel on average", level,
                cube.planes > 0 ? level * maxGrey / cube.planes : 0.0);
  std::vector<std::string> notes = {
      "Dark by Tolvaran's test: the sum over all channels of value / maxGrey is not above 0.1 (Tolvaran's brightness "
      "threshold, "
      "measured from 0). The search's own test of a sample uses the band means of the run's band partition, which "
      "no file keeps, so this brightness test stands in for it.",
      std::string("Dark over the dark level: bright to that test, but that sum is at most 0.1 above the cube's own "
                  "dark level, its 0.5th percentile over the pixels: ") +
          levelText + ". A detector offset raises the dark level; Tolvaran's search uses these pixels.",
      std::string("Saturated: a channel above 0.9 x maxGrey = ") + saturationText + ".",
      "Every pixel is tested; the search samples every 2nd line and column. Other pixels in grey by brightness.",
  };
  if (level > kBrightnessThreshold)
    notes.insert(notes.begin() + 2,
                 "The dark level alone is above Tolvaran's threshold: its test counts this cube's background as "
                 "bright.");
  const int rows = 10 + 3 * 22;
  cv::Mat canvas(cube.height + rows + ScaleBarHeight(bar) + ParagraphsHeight(notes, textWidth) + 12, width, CV_8UC3,
                 kPanelBackground);
  picture.copyTo(canvas(cv::Rect(0, 0, cube.width, cube.height)));
  int y = cube.height + 10;
  cv::rectangle(canvas, cv::Rect(10, y, 16, 16), kDarkColour, cv::FILLED);
  DrawText(canvas, "dark by Tolvaran's test (from 0): " + Share(dark, cube.PixelCount()), {34, y + 13}, kPanelText);
  y += 22;
  cv::rectangle(canvas, cv::Rect(10, y, 16, 16), kOverLevelColour, cv::FILLED);
  DrawText(canvas, "dark over the dark level (used): " + Share(overLevel, cube.PixelCount()), {34, y + 13}, kPanelText);
  y += 22;
  cv::rectangle(canvas, cv::Rect(10, y, 16, 16), kSaturatedColour, cv::FILLED);
  DrawText(canvas, "saturated: " + Share(saturated, cube.PixelCount()), {34, y + 13}, kPanelText);
  y += 22;
  DrawScaleBar(canvas, bar, 10, y, kPanelText);
  y += ScaleBarHeight(bar);
  DrawParagraphs(canvas, notes, 10, y, textWidth, kPanelText);
  return canvas;
}

}  // namespace view
