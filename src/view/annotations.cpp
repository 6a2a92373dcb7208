#include "view/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "view/picture_text.h"
#include "view/spectra_plot.h"

namespace view {
namespace {

constexpr int kScaleBarRow = 26;
constexpr int kScaleBarThickness = 6;

std::string Formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value == 0.0 ? 0.0 : value);
  return text;
}
std::string Short(double value) { return Formatted("%.4g", value); }

// The largest 1, 2 or 5 times a power of ten not above `limit` (> 0).
double RoundDown(double limit) {
  const double power = std::pow(10.0, std::floor(std::log10(limit)));
  const double f = limit / power;
  return (f >= 5.0 ? 5.0 : f >= 2.0 ? 2.0 : 1.0) * power;
}

// The smallest 1, 2 or 5 times a power of ten not below `floor` (> 0).
double RoundUp(double floor) {
  const double power = std::pow(10.0, std::floor(std::log10(floor)));
  const double f = floor / power;
  return (f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0) * power;
}

}  // namespace

int PeakChannel(const RawSpectra& spectra, int component) {
  int peak = -1;
  for (int c = 0; c < spectra.channels; ++c) {
    const double v = spectra.At(c, component);
    if (Plottable(v) && (peak < 0 || v > spectra.At(peak, component))) peak = c;
  }
  return peak;
}

std::string PeakText(const RawSpectra& spectra, int component, const ViewOptions& options) {
  const int peak = PeakChannel(spectra, component);
  if (peak < 0) return {};
  if (!options.hasWavelengths) return "peak channel " + std::to_string(peak + 1);
  return "peak " + WavelengthText(ChannelWavelength(options, peak, spectra.channels));
}

std::string WavelengthText(double nm) {
  std::string text = Formatted("%.1f", nm);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + " nm";
}

std::vector<std::string> ComponentLabels(int count, const RawSpectra* spectra, const ViewOptions& options) {
  std::vector<std::string> labels;
  for (int k = 0; k < count; ++k) {
    std::string label = "component " + std::to_string(k + 1);
    if (spectra != nullptr && k < spectra->components) {
      if (const std::string peak = PeakText(*spectra, k, options); !peak.empty()) label += " (" + peak + ")";
    }
    labels.push_back(label);
  }
  return labels;
}

std::string LengthText(double micrometres) {
  if (micrometres >= 1000.0) return Short(micrometres / 1000.0) + " mm";
  if (micrometres < 1.0) return Short(micrometres * 1000.0) + " nm";
  return Short(micrometres) + " um";
}

ScaleBar ChooseScaleBar(int imageWidth, double pixelSizeMicrometres) {
  ScaleBar bar;
  if (!(pixelSizeMicrometres > 0.0) || imageWidth < 1) return bar;
  double length = RoundDown(pixelSizeMicrometres * std::max(imageWidth / 4.0, 1.0));
  // A bar shorter than a pixel cannot be drawn true: the next round length
  // of at least one pixel instead.
  if (length / pixelSizeMicrometres < 1.0) length = RoundUp(pixelSizeMicrometres);
  bar.pixels = std::max(1, static_cast<int>(std::lround(length / pixelSizeMicrometres)));
  bar.label = LengthText(length) + " (pixel " + LengthText(pixelSizeMicrometres) + ")";
  return bar;
}

int ScaleBarHeight(const ScaleBar& bar) { return bar.pixels > 0 ? kScaleBarRow : 0; }

void DrawScaleBar(cv::Mat& canvas, const ScaleBar& bar, int left, int top, cv::Scalar colour) {
  if (bar.pixels <= 0) return;
  cv::rectangle(canvas, cv::Rect(left, top + 6, bar.pixels, kScaleBarThickness), colour, cv::FILLED);
  DrawText(canvas, bar.label, {left + bar.pixels + 8, top + 6 + kScaleBarThickness}, colour);
}

std::vector<std::string> ColourBarLabels(DisplayRange range, int ticks) {
  std::vector<std::string> labels;
  for (int i = 0; i < ticks; ++i) {
    const double value = range.low + (range.high - range.low) * i / (ticks - 1);
    std::string label = Formatted("%.6g", value);
    if (i == ticks - 1) label += "+";
    labels.push_back(label);
  }
  return labels;
}

}  // namespace view
