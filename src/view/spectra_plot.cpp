#include "view/spectra_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "view/annotations.h"
#include "view/picture_text.h"

namespace view {
namespace {

constexpr int kWidth = 940;  // room in the legend for the peaks
constexpr int kHeight = 500;
constexpr int kLeft = 80;  // plot area, pixels
constexpr int kRight = 640;
constexpr int kTop = 40;
constexpr int kBottom = 430;
constexpr int kLegendLeft = 660;
constexpr int kDash = 8;  // dash and gap lengths of true spectra
constexpr int kGap = 5;

const char kTitle[] = "Component spectra";
const char kYLabel[] = "relative intensity (peak 1)";

// high > low, both plottable, so the span is finite.
double TickStep(double low, double high) {
  // Aims at about five steps and rounds to 1, 2, 5 or 10 times a power of ten. For 400 to 700, raw
  // is 60, power 10 and f 6, giving a step of 50.
  const double raw = (high - low) / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1.0 : f < 3.0 ? 2.0 : f < 7.0 ? 5.0 : 10.0) * power;
}

std::string TickLabel(double value, double step) {
  // Enough decimals to tell neighbouring ticks apart: a step of 0.2 gives 1, a step of 50 gives 0.
  // The 1e-9 keeps a logarithm just below a whole number, as rounding may leave for a step of 0.1,
  // from adding a digit.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  char text[32];
  // Negative zero compares equal to 0 and is replaced, so the zero tick is not labelled "-0".
  std::snprintf(text, sizeof text, "%.*f", decimals, value == 0.0 ? 0.0 : value);
  return text;
}

// Everything both renderers draw, in pixel coordinates.
struct Layout {
  double xLow, xHigh, yLow, yHigh;
  std::vector<double> xTicks, yTicks;
  double xStep, yStep;

  double X(double v) const { return kLeft + (v - xLow) / (xHigh - xLow) * (kRight - kLeft); }
  // Pixel rows grow downward, so larger values are subtracted from kBottom: in a range of 0 to
  // 1.2, 0.6 lands at 430 - 195 = 235.
  double Y(double v) const { return kBottom - (v - yLow) / (yHigh - yLow) * (kBottom - kTop); }
};

Layout MakeLayout(const SpectraPlot& plot) {
  Layout layout{};
  // plot.x must not be empty, because the iterators are dereferenced. Minimum and maximum are
  // searched for, so wavelengths may also run downward.
  layout.xLow = *std::min_element(plot.x.begin(), plot.x.end());
  layout.xHigh = *std::max_element(plot.x.begin(), plot.x.end());
  if (!(layout.xHigh > layout.xLow)) layout.xHigh = layout.xLow + 1.0;
  // Starting at 0 keeps the zero line within the plot, even when the values are all positive or
  // all negative.
  double low = 0.0, high = 0.0;
  for (const PlotSeries& s : plot.series)
    for (double v : s.values)
      if (Plottable(v)) {
        low = std::min(low, v);
        high = std::max(high, v);
      }
  // A span too small for its tick step to be told from 0 is shown as flat.
  if (!(high - low >= 1e-300)) high = low + 1.0;
  layout.yStep = TickStep(low, high);
  layout.yLow = std::floor(low / layout.yStep) * layout.yStep;
  // The 2 % of headroom keeps a peak off the frame: with high = 1 and a step of 0.2, 5.1 rounds up
  // to 6, so the axis ends at 1.2.
  layout.yHigh = std::ceil(high * 1.02 / layout.yStep) * layout.yStep;
  layout.xStep = TickStep(layout.xLow, layout.xHigh);
  layout.xTicks = NiceTicks(layout.xLow, layout.xHigh);
  // NiceTicks picks its step afresh for the widened range, and a wider range does not get a finer
  // step: data up to 1.4 give yStep 0.2 and an axis to 1.6, whose ticks lie 0.5 apart. Labels made
  // with yStep therefore have enough decimals.
  layout.yTicks = NiceTicks(layout.yLow, layout.yHigh);
  return layout;
}

std::string SvgColour(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

std::string Escaped(const std::string& text) {
  std::string out;
  // One pass over the input, so the ampersands of inserted entities are not escaped again.
  for (char ch : text) {
    if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '&') out += "&amp;";
    else out += ch;
  }
  return out;
}

cv::Scalar Bgr(Rgb c) { return cv::Scalar(c.b, c.g, c.r); }

// True spectra are drawn darker, so that a dashed curve stays visible where it
// lies on top of the solid curve of its component.
Rgb Darker(Rgb c) {
  return {static_cast<unsigned char>(c.r * 3 / 5), static_cast<unsigned char>(c.g * 3 / 5),
          static_cast<unsigned char>(c.b * 3 / 5)};
}

// Dashes continue across the joints of a polyline, as SVG's dash array does.
void DashedPolyline(cv::Mat& canvas, const std::vector<cv::Point2d>& points, cv::Scalar colour) {
  double phase = 0.0;  // distance into the current dash+gap period
  for (std::size_t i = 1; i < points.size(); ++i) {
    const cv::Point2d a = points[i - 1], b = points[i];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    double done = 0.0;
    // Each turn covers the rest of the current dash or gap, or of the segment if that is shorter.
    // A first segment of 10 pixels draws a dash of 8 and uses 2 of the gap; the next one starts
    // with the 3 still missing. A segment of length 0 is skipped, which also avoids dividing by
    // length.
    while (done < length) {
      const bool inDash = phase < kDash;
      const double left = inDash ? kDash - phase : kDash + kGap - phase;
      const double step = std::min(left, length - done);
      if (inDash) {
        const cv::Point2d p = a + (b - a) * (done / length), q = a + (b - a) * ((done + step) / length);
        cv::line(canvas, cv::Point(cvRound(p.x), cvRound(p.y)), cv::Point(cvRound(q.x), cvRound(q.y)), colour, 2,
                 cv::LINE_AA);
      }
      done += step;
      phase = std::fmod(phase + step, static_cast<double>(kDash + kGap));
    }
  }
}

// The stretches of plottable values of a series, as [begin, end) channels.
std::vector<std::pair<std::size_t, std::size_t>> Runs(const std::vector<double>& values) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // Values 1, NaN, 2, 3 give [0, 1) and [2, 4). The inner search starts at a plottable value, so
  // end passes c and the loop moves on.
  for (std::size_t c = 0; c < values.size();) {
    if (!Plottable(values[c])) {
      ++c;
      continue;
    }
    std::size_t end = c;
    while (end < values.size() && Plottable(values[end])) ++end;
    runs.emplace_back(c, end);
    c = end;
  }
  return runs;
}

constexpr int kNoteY = kHeight - 6;

}  // namespace

// MakeLayout, Runs and LeftOutValues share this test, so the values counted in the note are the
// ones missing from the curves. LeftOutNote spells the bound out in its text.
bool Plottable(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestPlotted; }

std::int64_t LeftOutValues(const SpectraPlot& plot) {
  std::int64_t count = 0;
  for (const PlotSeries& s : plot.series)
    for (double v : s.values) count += Plottable(v) ? 0 : 1;
  return count;
}

std::string LeftOutNote(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values") +
         " left out: not finite, or beyond +-1e300; the lines break there";
}

std::vector<double> NiceTicks(double low, double high) {
  const double step = TickStep(low, high);
  // Ticks are counted in whole steps; the 1e-9 saves an end tick whose quotient is a rounding
  // error off. 400 to 700 by 50 gives indices 8 to 14.
  const double first = std::ceil(low / step - 1e-9), last = std::floor(high / step + 1e-9);
  // Far from 0 a tick index no longer grows by adding 1, and a step too fine
  // for the numbers cannot be drawn apart.
  if (!(last - first >= 0.0 && last - first <= 20.0) || !(first + 1.0 > first)) return {low, high};
  std::vector<double> ticks;
  for (double i = first; i <= last; i += 1.0) ticks.push_back(i * step);
  return ticks;
}

SpectraPlot MakeSpectraPlot(const RawSpectra* spectra, const RawSpectra* truth, bool hasWavelengths,
                            double firstWavelength, double lastWavelength) {
  SpectraPlot plot;
  const int channels = spectra != nullptr ? spectra->channels : truth->channels;
  for (int c = 0; c < channels; ++c) {
    // Channels count from 1 here, as the legend's peaks and cube.tif's pages do.
    if (!hasWavelengths) plot.x.push_back(c + 1);
    else if (channels == 1) plot.x.push_back(firstWavelength);
    else plot.x.push_back(firstWavelength + (lastWavelength - firstWavelength) * c / (channels - 1));
  }
  plot.xLabel = hasWavelengths ? "wavelength (nm)" : "channel";
  auto add = [&](const RawSpectra& table, const std::string& name, bool dashed) {
    for (int k = 0; k < table.components; ++k) {
      PlotSeries series{
          name + " " + std::to_string(k + 1), dashed ? Darker(ComponentColour(k)) : ComponentColour(k), dashed, {}};
      for (int c = 0; c < channels; ++c) series.values.push_back(table.At(c, k));
      if (const int peak = PeakChannel(table, k); peak >= 0) {
        if (!hasWavelengths) series.label += " (peak channel " + std::to_string(peak + 1) + ")";
        else series.label += " (peak " + WavelengthText(plot.x[static_cast<std::size_t>(peak)]) + ")";
      }
      plot.series.push_back(series);
    }
  };
  if (spectra != nullptr) add(*spectra, "component", false);
  if (truth != nullptr) add(*truth, "true", true);
  return plot;
}

std::string SpectraSvg(const SpectraPlot& plot) {
  const Layout layout = MakeLayout(plot);
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight << "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg << "<text x=\"" << (kLeft + kRight) / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" << kTitle
      << "</text>\n";
  for (double t : layout.xTicks) {
    const double x = layout.X(t);
    svg << "<line x1=\"" << x << "\" y1=\"" << kTop << "\" x2=\"" << x << "\" y2=\"" << kBottom
        << "\" stroke=\"#e4e4e4\"/>\n";
    svg << "<line x1=\"" << x << "\" y1=\"" << kBottom << "\" x2=\"" << x << "\" y2=\"" << kBottom + 5
        << "\" stroke=\"black\"/>\n";
    svg << "<text x=\"" << x << "\" y=\"" << kBottom + 20 << "\" text-anchor=\"middle\">" << TickLabel(t, layout.xStep)
        << "</text>\n";
  }
  for (double t : layout.yTicks) {
    const double y = layout.Y(t);
    svg << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << kRight << "\" y2=\"" << y
        << "\" stroke=\"#e4e4e4\"/>\n";
    svg << "<line x1=\"" << kLeft - 5 << "\" y1=\"" << y << "\" x2=\"" << kLeft << "\" y2=\"" << y
        << "\" stroke=\"black\"/>\n";
    svg << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << TickLabel(t, layout.yStep)
        << "</text>\n";
  }
  svg << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kRight - kLeft << "\" height=\""
      << kBottom - kTop << "\" fill=\"none\" stroke=\"black\"/>\n";
  svg << "<text x=\"" << (kLeft + kRight) / 2 << "\" y=\"" << kBottom + 45 << "\" text-anchor=\"middle\">"
      << Escaped(plot.xLabel) << "</text>\n";
  svg << "<text transform=\"translate(24 " << (kTop + kBottom) / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
      << kYLabel << "</text>\n";
  for (const PlotSeries& s : plot.series) {
    for (const auto& [begin, end] : Runs(s.values)) {
      // A lone value between breaks has no neighbour to draw a line to, so it gets a dot.
      if (end - begin == 1) {
        svg << "<circle cx=\"" << layout.X(plot.x[begin]) << "\" cy=\"" << layout.Y(s.values[begin])
            << "\" r=\"2\" fill=\"" << SvgColour(s.colour) << "\"/>\n";
        continue;
      }
      svg << "<polyline fill=\"none\" stroke=\"" << SvgColour(s.colour) << "\" stroke-width=\"2\"";
      if (s.dashed) svg << " stroke-dasharray=\"" << kDash << ' ' << kGap << "\"";
      svg << " points=\"";
      for (std::size_t c = begin; c < end; ++c)
        svg << (c > begin ? " " : "") << layout.X(plot.x[c]) << ',' << layout.Y(s.values[c]);
      svg << "\"/>\n";
    }
  }
  int y = kTop + 10;
  for (const PlotSeries& s : plot.series) {
    // The dash pattern is written out here and must follow kDash and kGap.
    svg << "<line x1=\"" << kLegendLeft << "\" y1=\"" << y << "\" x2=\"" << kLegendLeft + 36 << "\" y2=\"" << y
        << "\" stroke=\"" << SvgColour(s.colour) << "\" stroke-width=\"2\""
        << (s.dashed ? " stroke-dasharray=\"8 5\"" : "") << "/>\n";
    svg << "<text x=\"" << kLegendLeft + 44 << "\" y=\"" << y + 4 << "\">" << Escaped(s.label) << "</text>\n";
    y += 22;
  }
  if (const std::int64_t leftOut = LeftOutValues(plot); leftOut > 0)
    svg << "<text x=\"" << kLeft << "\" y=\"" << kNoteY << "\">" << LeftOutNote(leftOut) << "</text>\n";
  svg << "</svg>\n";
  return svg.str();
}

cv::Mat SpectraPng(const SpectraPlot& plot) {
  const Layout layout = MakeLayout(plot);
  const cv::Scalar black(0, 0, 0), grid(228, 228, 228);
  cv::Mat canvas(kHeight, kWidth, CV_8UC3, cv::Scalar::all(255));
  auto centred = [&](const std::string& text, int x, int y) {
    DrawText(canvas, text, {x - TextWidth(text) / 2, y}, black);
  };
  // The title uses a larger scale than TextWidth measures, so it is centred by a fixed shift of
  // 80.
  cv::putText(canvas, kTitle, {(kLeft + kRight) / 2 - 80, 26}, cv::FONT_HERSHEY_SIMPLEX, 0.6, black, 1, cv::LINE_AA);
  for (double t : layout.xTicks) {
    const int x = cvRound(layout.X(t));
    cv::line(canvas, {x, kTop}, {x, kBottom}, grid);
    cv::line(canvas, {x, kBottom}, {x, kBottom + 5}, black);
    centred(TickLabel(t, layout.xStep), x, kBottom + 20);
  }
  for (double t : layout.yTicks) {
    const int y = cvRound(layout.Y(t));
    cv::line(canvas, {kLeft, y}, {kRight, y}, grid);
    cv::line(canvas, {kLeft - 5, y}, {kLeft, y}, black);
    const std::string label = TickLabel(t, layout.yStep);
    DrawText(canvas, label, {kLeft - 8 - TextWidth(label), y + 5}, black);
  }
  cv::rectangle(canvas, cv::Point(kLeft, kTop), cv::Point(kRight, kBottom), black);
  centred(plot.xLabel, (kLeft + kRight) / 2, kBottom + 45);
  // The vertical axis title: drawn level on a strip, then turned.
  cv::Mat strip(24, TextWidth(kYLabel) + 8, CV_8UC3, cv::Scalar::all(255));
  DrawText(strip, kYLabel, {4, 17}, black);
  cv::rotate(strip, strip, cv::ROTATE_90_COUNTERCLOCKWISE);
  // Turning swaps the strip's sides, so rows is now the text's length and centres it on the plot's
  // height.
  strip.copyTo(canvas(cv::Rect(12, (kTop + kBottom) / 2 - strip.rows / 2, strip.cols, strip.rows)));
  for (const PlotSeries& s : plot.series) {
    for (const auto& [begin, end] : Runs(s.values)) {
      std::vector<cv::Point2d> points;
      for (std::size_t c = begin; c < end; ++c) points.emplace_back(layout.X(plot.x[c]), layout.Y(s.values[c]));
      if (points.size() == 1) {
        cv::circle(canvas, cv::Point(cvRound(points[0].x), cvRound(points[0].y)), 2, Bgr(s.colour), cv::FILLED,
                   cv::LINE_AA);
      } else if (s.dashed) {
        DashedPolyline(canvas, points, Bgr(s.colour));
      } else {
        for (std::size_t i = 1; i < points.size(); ++i)
          cv::line(canvas, cv::Point(cvRound(points[i - 1].x), cvRound(points[i - 1].y)),
                   cv::Point(cvRound(points[i].x), cvRound(points[i].y)), Bgr(s.colour), 2, cv::LINE_AA);
      }
    }
  }
  int y = kTop + 10;
  for (const PlotSeries& s : plot.series) {
    // The 36 pixels hold three dashes: 8 + 5 + 8 + 5 + 8, then 2 of a gap.
    const std::vector<cv::Point2d> sample = {{kLegendLeft, static_cast<double>(y)},
                                             {kLegendLeft + 36.0, static_cast<double>(y)}};
    if (s.dashed) DashedPolyline(canvas, sample, Bgr(s.colour));
    else cv::line(canvas, {kLegendLeft, y}, {kLegendLeft + 36, y}, Bgr(s.colour), 2, cv::LINE_AA);
    DrawText(canvas, s.label, {kLegendLeft + 44, y + 5}, black);
    y += 22;
  }
  if (const std::int64_t leftOut = LeftOutValues(plot); leftOut > 0)
    DrawText(canvas, LeftOutNote(leftOut), {kLeft, kNoteY}, black);
  return canvas;
}

}  // namespace view
