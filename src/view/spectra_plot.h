#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "view/palette.h"
#include "view/raw_files.h"

namespace view {

struct PlotSeries {
  std::string label;
  Rgb colour;
  bool dashed;
  std::vector<double> values;  // one per channel
};

// One plot, laid out once in pixel coordinates so that the SVG and the PNG
// show exactly the same picture.
struct SpectraPlot {
  std::vector<double> x;  // per channel: its index or its wavelength
  std::string xLabel;
  std::vector<PlotSeries> series;
};

// Component spectra in solid lines, true spectra (optional, may be empty)
// dashed in the colour of the component with the same index, each named
// with its peak. With wavelengths the channels are spread evenly from the
// first to the last; without, they count from 1.
SpectraPlot MakeSpectraPlot(const RawSpectra* spectra, const RawSpectra* truth, bool hasWavelengths,
                            double firstWavelength, double lastWavelength);

// Values that are not finite, or beyond +-kLargestPlotted (whose axis would
// overflow), are left out: the line breaks there, a point alone between
// them is drawn as a dot, and a note under the plot gives their count.
constexpr double kLargestPlotted = 1e300;
bool Plottable(double value);
std::int64_t LeftOutValues(const SpectraPlot& plot);
std::string LeftOutNote(std::int64_t count);

std::string SpectraSvg(const SpectraPlot& plot);
cv::Mat SpectraPng(const SpectraPlot& plot);

// Round tick positions covering [low, high], about five of them; just the
// two ends when no round step can be told apart from them.
std::vector<double> NiceTicks(double low, double high);

}  // namespace view
