#include "unmix/search/search_three.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/search/hull_choice.h"
#include "unmix/search/search_frame.h"

namespace unmix {
namespace {

// Plane coordinates are scaled before rounding so the integer hull keeps
// four decimal places.
constexpr double kScale = 10000.0;

constexpr SearchOpening kOpening = {
    .components = 3, .scale = kScale, .minSamples = 100, .tooFewSamples = kThreeTooFewSamples};

// Halves to even under the default rounding mode. Values beyond the int
// range (a direction almost orthogonal to the mean) are held at its ends
// rather than overflowing.
int RoundToInt(double v) {
  const double r = std::nearbyint(v);
  if (!(r > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(r < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

// The convex hull of the samples' rounded points as `corners` and the
// triangle on them holding the most samples, the unrounded ones.
TriangleChoice ChooseHullTriangle(const SearchSamples& projected, std::vector<Point2>& corners) {
  const std::int64_t n = projected.n;
  const int a0 = projected.projection.axes[0];
  const int a1 = projected.projection.axes[1];
  LargeArray<Point2> samples(static_cast<std::size_t>(n));
  // The rounded points as x, y pairs: a matrix of n two-channel ints to OpenCV.
  LargeArray<int> points(2 * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = projected.projection.table[i];
    samples[static_cast<std::size_t>(i)] = {row[a0], row[a1]};
    points[2 * static_cast<std::size_t>(i)] = RoundToInt(row[a0]);
    points[2 * static_cast<std::size_t>(i) + 1] = RoundToInt(row[a1]);
  }
  // Counter-clockwise, as indices into the pushed points; the corner OpenCV
  // lists first decides the component order and which tied triangle wins.
  std::vector<int> hullIndices;
  cv::convexHull(cv::Mat(static_cast<int>(n), 1, CV_32SC2, points.data()), hullIndices, /*clockwise=*/false,
                 /*returnPoints=*/false);
  corners.reserve(hullIndices.size());
  for (const int index : hullIndices) {
    corners.push_back({static_cast<double>(points[2 * static_cast<std::size_t>(index)]),
                       static_cast<double>(points[2 * static_cast<std::size_t>(index) + 1])});
  }
  points = LargeArray<int>();
  return ChooseTriangle(corners, std::span<const Point2>(samples.data(), samples.size()));
}

}  // namespace

int SearchThreeComponents(const UnmixParams& params, const PlaneSet& channels, SearchTargets& found,
                          MessageSink& messages, const GridBrightness* readSums) {
  SearchSamples samples;
  if (OpenSearch(params, channels, readSums, kOpening, samples, messages) != 0) return -1;
  std::vector<Point2> corners;
  const TriangleChoice choice = ChooseHullTriangle(samples, corners);
  if (!choice.found) {
    messages.Print(kThreeNoTriangle);
    return -1;
  }
  // Each corner is the rounded position of a sample, well within the
  // tolerance, so every region lands on a picked sample.
  const double tolerance = params.pickTolerance3 * kScale;
  found = TargetsOf(std::move(samples), CornerTargets(corners, choice.corner), tolerance);
  return 1;
}

}  // namespace unmix
