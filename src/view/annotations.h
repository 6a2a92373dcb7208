#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "view/raw_files.h"
#include "view/robust_scale.h"
#include "view/view_options.h"

namespace view {

// The channel (0-based) of a spectrum's peak: its first largest value that
// can be plotted; -1 when it has none.
int PeakChannel(const RawSpectra& spectra, int component);

// "peak 520 nm" with wavelengths, "peak channel 6" (from 1, as the pages
// of cube.tif) without; empty when the spectrum has no peak.
std::string PeakText(const RawSpectra& spectra, int component, const ViewOptions& options);

// "520 nm", "520.5 nm": to a tenth of a nm.
std::string WavelengthText(double nm);

// "component 2 (peak 520 nm)", or "component 2" when no spectra are known.
std::vector<std::string> ComponentLabels(int count, const RawSpectra* spectra, const ViewOptions& options);

// A scale bar of a round length (1, 2 or 5 times a power of ten) near a
// quarter of the image's width, drawn under the picture at the image's own
// pixel scale. pixels is 0 when no pixel size is known.
struct ScaleBar {
  int pixels = 0;
  std::string label;  // "10 um (pixel 0.2 um)"
};
ScaleBar ChooseScaleBar(int imageWidth, double pixelSizeMicrometres);

// The height of the scale bar's row (0 for none), and drawing it from
// (left, top) in `colour`.
int ScaleBarHeight(const ScaleBar& bar);
void DrawScaleBar(cv::Mat& canvas, const ScaleBar& bar, int left, int top, cv::Scalar colour);

// A length in micrometres as short text: "200 nm", "10 um", "1.5 mm".
std::string LengthText(double micrometres);

// The values beside a colour bar over `range`, bottom to top, `ticks` of
// them (at least 2); the top one ends in "+": values above it are clipped.
std::vector<std::string> ColourBarLabels(DisplayRange range, int ticks);

}  // namespace view
