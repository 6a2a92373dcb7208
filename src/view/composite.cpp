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
constexpr int kBarPanelWidth = 110;  // the colour bar and its values
constexpr int kMinComponentWidth = 420;
constexpr int kMinBarHeight = 200;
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

cv::Mat CompositeWithLegend(const RawImage& abundances, const std::vector<DisplayRange>& ranges,
                            const std::vector<std::string>& labels, const ScaleBar& bar) {
  const cv::Mat picture = CompositePixels(abundances, ranges);
  const int width = std::max(abundances.width, kMinPanelWidth);
  const int textWidth = width - 20;
  const std::vector<std::string> notes = {
      "Colours add up. Each component is scaled from its 0.5th percentile (black) to its 99.5th percentile "
      "(full colour); the few pixels beyond are clipped.",
      "Abundances as Tolvaran stored them: 16-bit, truncated toward zero.",
  };
  const int rowsHeight = 10 + 22 * abundances.planes;
  const int legendHeight = rowsHeight + ScaleBarHeight(bar) + ParagraphsHeight(notes, textWidth) + 12;
  cv::Mat canvas(abundances.height + legendHeight, width, CV_8UC3, kPanelBackground);
  picture.copyTo(canvas(cv::Rect(0, 0, abundances.width, abundances.height)));
  int y = abundances.height + 10;
  for (int k = 0; k < abundances.planes; ++k, y += 22) {
    const Rgb c = ComponentColour(k);
    cv::rectangle(canvas, cv::Rect(10, y, 16, 16), cv::Scalar(c.b, c.g, c.r), cv::FILLED);
    const DisplayRange range = ranges[static_cast<std::size_t>(k)];
    DrawText(canvas,
             labels[static_cast<std::size_t>(k)] + ": " + Number(range.low) + " (black) to " + Number(range.high) +
                 " (full)",
             {34, y + 13}, kPanelText);
  }
  DrawScaleBar(canvas, bar, 10, y, kPanelText);
  y += ScaleBarHeight(bar);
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

ColourBarPlace ComponentBarPlace(int imageWidth, int imageHeight) {
  return {imageWidth + 14, 18, 12, std::max(imageHeight, kMinBarHeight) - 12};
}

cv::Mat ComponentPicture(const RawImage& abundances, int component, DisplayRange range, const std::string& label,
                         const ScaleBar& bar) {
  const cv::Mat grey = ComponentGrey(abundances, component, range);
  const int width = std::max(abundances.width + kBarPanelWidth, kMinComponentWidth);
  const int textWidth = width - 20;
  const std::vector<std::string> notes = {
      label + ": abundance as Tolvaran stored it (16-bit, truncated toward zero), from " + Number(range.low) +
          " (black, the 0.5th percentile) to " + Number(range.high) +
          " (white, the 99.5th percentile), the scaling of the composite; the few values beyond are clipped.",
  };
  const ColourBarPlace place = ComponentBarPlace(abundances.width, abundances.height);
  const int imageHeight = place.bottom + 12;
  const cv::Scalar white(255), text(20);
  cv::Mat canvas(imageHeight + ScaleBarHeight(bar) + ParagraphsHeight(notes, textWidth) + 12, width, CV_8UC1, white);
  grey.copyTo(canvas(cv::Rect(0, 0, abundances.width, abundances.height)));
  for (int y = place.top; y <= place.bottom; ++y) {
    const double t = static_cast<double>(place.bottom - y) / (place.bottom - place.top);
    cv::line(canvas, {place.left, y}, {place.left + place.width - 1, y}, cv::Scalar(std::round(255.0 * t)));
  }
  // The outline lies around the ramp, so that its ends stay pure black and white.
  cv::rectangle(canvas, cv::Rect(place.left - 1, place.top - 1, place.width + 2, place.bottom - place.top + 3), text);
  const std::vector<std::string> labels = ColourBarLabels(range, 5);
  for (int i = 0; i < 5; ++i) {
    const int y = place.bottom - (place.bottom - place.top) * i / 4;
    cv::line(canvas, {place.left + place.width + 1, y}, {place.left + place.width + 4, y}, text);
    DrawText(canvas, labels[static_cast<std::size_t>(i)], {place.left + place.width + 7, y + 5}, text);
  }
  DrawScaleBar(canvas, bar, 10, imageHeight, text);
  DrawParagraphs(canvas, notes, 10, imageHeight + ScaleBarHeight(bar), textWidth, text);
  return canvas;
}

}  // namespace view
