#include "view/residual_map.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "view/picture_text.h"
#include "view/robust_scale.h"

namespace view {
namespace {

constexpr int kBarPanelWidth = 110;
constexpr int kMinHeight = 200;
const cv::Scalar kPanelBackground(255, 255, 255);
const cv::Scalar kPanelText(20, 20, 20);

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

}  // namespace

std::vector<double> RelativeResiduals(const RawImage& cube, const RawSpectra& spectra, const RawImage& abundances) {
  assert(cube.planes == spectra.channels && abundances.planes == spectra.components);
  assert(cube.PixelCount() == abundances.PixelCount());
  std::vector<double> residuals(static_cast<std::size_t>(cube.PixelCount()));
  for (std::int64_t p = 0; p < cube.PixelCount(); ++p) {
    double misfit = 0.0;
    double norm = 0.0;
    for (int c = 0; c < cube.planes; ++c) {
      double model = 0.0;
      for (int k = 0; k < spectra.components; ++k) model += spectra.At(c, k) * abundances.At(p, k);
      const double x = cube.At(p, c);
      misfit += (x - model) * (x - model);
      norm += x * x;
    }
    // For cube values (3, 4) and a model of (3, 0), misfit is 16 and norm 25, so r = 4 / 5 = 0.8.
    // A zero norm would divide by zero and is handled apart.
    double r = 0.0;
    if (norm > 0.0) r = std::sqrt(misfit) / std::sqrt(norm);
    else if (misfit > 0.0) r = 1.0;
    // Non-finite spectra can make the quotient NaN or infinite, and the percentile's partial sort
    // needs numbers that can be ordered.
    residuals[static_cast<std::size_t>(p)] = std::isfinite(r) ? r : 1.0;
  }
  return residuals;
}

cv::Mat ResidualMap(const std::vector<double>& residuals, int width, int height, const ScaleBar& bar) {
  double top = Percentile(residuals, kHighPercentile / 100.0);
  if (!(top > 0.0)) top = 1.0;
  const double median = Percentile(residuals, 0.5);

  cv::Mat levels(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    auto* row = levels.ptr<unsigned char>(y);
    for (int x = 0; x < width; ++x) {
      const double r = residuals[static_cast<std::size_t>(static_cast<std::int64_t>(y) * width + x)];
      row[x] = static_cast<unsigned char>(std::lround(255.0 * std::min(r / top, 1.0)));
    }
  }
  cv::Mat picture;
  cv::applyColorMap(levels, picture, cv::COLORMAP_VIRIDIS);

  const int canvasWidth = std::max(width + kBarPanelWidth, 420);
  const int textWidth = canvasWidth - 20;
  const std::vector<std::string> notes = {
      "Relative residual per pixel: |cube - S a| / |cube|, norms over the channels; S the spectra, a the "
      "abundances as Tolvaran stored them (16-bit, truncated toward zero).",
      "Colours run from 0 to the 99.5th percentile, " + Number(top) + ", and clip above; median " + Number(median) +
          ". A pixel whose cube values are all 0 shows 0.",
  };
  const int imageHeight = std::max(height, kMinHeight);
  cv::Mat canvas(imageHeight + ScaleBarHeight(bar) + ParagraphsHeight(notes, textWidth) + 12, canvasWidth, CV_8UC3,
                 kPanelBackground);
  picture.copyTo(canvas(cv::Rect(0, 0, width, height)));

  // Colour bar: top of the bar is the clipping value.
  const int barLeft = width + 14, barWidth = 18, barTop = 12, barBottom = imageHeight - 12;
  for (int y = barTop; y <= barBottom; ++y) {
    const double t = static_cast<double>(barBottom - y) / (barBottom - barTop);
    cv::Mat one(1, 1, CV_8UC1, cv::Scalar(std::round(255.0 * t)));
    cv::Mat colour;
    cv::applyColorMap(one, colour, cv::COLORMAP_VIRIDIS);
    const cv::Vec3b c = colour.at<cv::Vec3b>(0, 0);
    cv::line(canvas, {barLeft, y}, {barLeft + barWidth - 1, y}, cv::Scalar(c[0], c[1], c[2]));
  }
  cv::rectangle(canvas, cv::Rect(barLeft, barTop, barWidth, barBottom - barTop + 1), kPanelText);
  for (int i = 0; i <= 4; ++i) {
    const int y = barBottom - (barBottom - barTop) * i / 4;
    cv::line(canvas, {barLeft + barWidth, y}, {barLeft + barWidth + 4, y}, kPanelText);
    const std::string label = Number(top * i / 4.0) + (i == 4 ? "+" : "");
    DrawText(canvas, label, {barLeft + barWidth + 7, y + 5}, kPanelText);
  }
  DrawScaleBar(canvas, bar, 10, imageHeight, kPanelText);
  DrawParagraphs(canvas, notes, 10, imageHeight + ScaleBarHeight(bar), textWidth, kPanelText);
  return canvas;
}

}  // namespace view
