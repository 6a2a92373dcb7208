/*
 * Renders component planes as 8-bit OpenCV pictures, either all components added up in colour or a
 * single one in grey. ComponentRanges derives one display range per plane; the composite functions
 * index that vector by plane, so it needs an entry for each, in plane order. CompositeWithLegend
 * places the result of CompositePixels at the top of a larger canvas and lists the same ranges and
 * colours beneath it.
 */
#include "view/composite.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "view/palette.h"
#include "view/picture_text.h"

namespace view {
namespace {

constexpr int kMinPanelWidth = 520;
const cv::Scalar kPanelBackground(32, 32, 32);
const cv::Scalar kPanelText(235, 235, 235);

std::vector<double> Plane(const RawImage& image, int plane) {
  std::vector<double> values(static_cast<std::size_t>(image.PixelCount()));
  for (std::int64_t p = 0; p < image.PixelCount(); ++p) values[static_cast<std::size_t>(p)] = image.At(p, plane);
  return values;
}

// Six significant digits, so 1234567 reads 1.23457e+06; the buffer has ample room for the sign and
// exponent.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

std::vector<DisplayRange> ComponentRanges(const RawImage& abundances) {
  std::vector<DisplayRange> ranges;
  for (int k = 0; k < abundances.planes; ++k) ranges.push_back(RobustRange(Plane(abundances, k)));
  return ranges;
}

cv::Mat CompositePixels(const RawImage& abundances, const std::vector<DisplayRange>& ranges) {
  cv::Mat picture(abundances.height, abundances.width, CV_8UC3, cv::Scalar::all(0));
  for (int y = 0; y < abundances.height; ++y) {
    auto* row = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < abundances.width; ++x) {
      const std::int64_t pixel = static_cast<std::int64_t>(y) * abundances.width + x;
      double r = 0.0, g = 0.0, b = 0.0;
      for (int k = 0; k < abundances.planes; ++k) {
        const double s = ScaleToUnit(abundances.At(pixel, k), ranges[static_cast<std::size_t>(k)]);
        const Rgb colour = ComponentColour(k);
        // The sums stay unclipped doubles until the pixel is stored: red shares of 200 and 100
        // make 300, which saturate_cast then limits to 255.
        r += s * colour.r;
        g += s * colour.g;
        b += s * colour.b;
      }
      row[x] = cv::Vec3b(cv::saturate_cast<unsigned char>(b), cv::saturate_cast<unsigned char>(g),
                         cv::saturate_cast<unsigned char>(r));
    }
  }
  return picture;
}

cv::Mat CompositeWithLegend(const RawImage& abundances, const std::vector<DisplayRange>& ranges) {
  const cv::Mat picture = CompositePixels(abundances, ranges);
  const int width = std::max(abundances.width, kMinPanelWidth);
  const int textWidth = width - 20;
  const std::vector<std::string> notes = {
      "Colours add up. Each component is scaled from its 0.5th percentile (black) to its 99.5th percentile "
      "(full colour); the few pixels beyond are clipped.",
      "Abundances as Tolvaran stored them: 16-bit, truncated toward zero.",
  };
  // A 10-pixel margin plus 22 per component, 76 for three. The drawing loop below uses the same 10
  // and 22, so y ends exactly where the notes start; change them together.
  const int rowsHeight = 10 + 22 * abundances.planes;
  const int legendHeight = rowsHeight + ParagraphsHeight(notes, textWidth) + 12;
  cv::Mat canvas(abundances.height + legendHeight, width, CV_8UC3, kPanelBackground);
  // The rectangle is a view into canvas with the picture's size and type, so copyTo writes into
  // the canvas instead of allocating anew.
  picture.copyTo(canvas(cv::Rect(0, 0, abundances.width, abundances.height)));
  int y = abundances.height + 10;
  for (int k = 0; k < abundances.planes; ++k, y += 22) {
    const Rgb c = ComponentColour(k);
    cv::rectangle(canvas, cv::Rect(10, y, 16, 16), cv::Scalar(c.b, c.g, c.r), cv::FILLED);
    const DisplayRange range = ranges[static_cast<std::size_t>(k)];
    DrawText(canvas,
             "component " + std::to_string(k + 1) + ": " + Number(range.low) + " (black) to " + Number(range.high) +
                 " (full)",
             {34, y + 13}, kPanelText);
  }
  DrawParagraphs(canvas, notes, 10, y, textWidth, kPanelText);
  return canvas;
}

cv::Mat ComponentGrey(const RawImage& abundances, int component, DisplayRange range) {
  cv::Mat picture(abundances.height, abundances.width, CV_8UC1);
  for (int y = 0; y < abundances.height; ++y) {
    auto* row = picture.ptr<unsigned char>(y);
    for (int x = 0; x < abundances.width; ++x) {
      const std::int64_t pixel = static_cast<std::int64_t>(y) * abundances.width + x;
      // The cast itself does not clip, so this relies on a scaled value within 0 ... 1; 0.5 gives
      // 127.5, which lround takes to 128.
      row[x] = static_cast<unsigned char>(std::lround(255.0 * ScaleToUnit(abundances.At(pixel, component), range)));
    }
  }
  return picture;
}

}  // namespace view
