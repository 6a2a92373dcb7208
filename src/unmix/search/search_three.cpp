#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/search/hull_choice.h"
#include "unmix/core/messages.h"
#include "unmix/search/searches.h"
#include "unmix/search/sample_grid.h"
#include "unmix/search/shared_steps.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {
namespace {

constexpr int kComponents = 3;
constexpr std::int64_t kMinSamples = 100;
// Plane coordinates are scaled before rounding so the integer hull keeps
// four decimal places.
constexpr double kScale = 10000.0;

// Halves to even under the default rounding mode. Values beyond the int
// range (a direction almost orthogonal to the mean) are held at its ends
// rather than overflowing.
int RoundToInt(double v) {
  const double r = std::nearbyint(v);
  if (!(r > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (!(r < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

}  // namespace

int SearchThreeComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  if (params.components < kComponents) return -1;
  BandPartition partition;
  if (FindBandPartition(params, channels, partition) != 0) return -1;  // it printed why

  PlaneSet directions = AllocPlaneSet(kComponents + 2, GridPixelCount(params));
  auto meanDirection = AllocZeroDoubles(kComponents);
  if (!directions || !meanDirection) {
    PrintOutOfMemory(kSearchOutOfMemory);
    return -1;
  }
  const std::int64_t n = CollectDirections(params, channels, partition, directions, meanDirection.get());
  if (n < kMinSamples) {
    FreePlaneSet(kComponents + 2, directions);
    PrintMessage(kThreeTooFewSamples);
    return -1;
  }
  Projection projection;
  if (ProjectDirections(directions, n, meanDirection.get(), kComponents, kScale, projection) != 0) return -1;
  const int a0 = projection.axes[0];
  const int a1 = projection.axes[1];

  LargeArray<Point2> samples(static_cast<std::size_t>(n));
  // The rounded points as x, y pairs: a matrix of n two-channel ints to OpenCV.
  LargeArray<int> points(2 * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = projection.table[i];
    samples[static_cast<std::size_t>(i)] = {row[a0], row[a1]};
    points[2 * static_cast<std::size_t>(i)] = RoundToInt(row[a0]);
    points[2 * static_cast<std::size_t>(i) + 1] = RoundToInt(row[a1]);
  }
  // Counter-clockwise, as indices into the pushed points; the corner OpenCV
  // lists first decides the component order and which tied triangle wins.
  std::vector<int> hullIndices;
  cv::convexHull(cv::Mat(static_cast<int>(n), 1, CV_32SC2, points.data()), hullIndices, /*clockwise=*/false,
                 /*returnPoints=*/false);
  std::vector<Point2> corners;
  corners.reserve(hullIndices.size());
  for (const int index : hullIndices) {
    corners.push_back({static_cast<double>(points[2 * static_cast<std::size_t>(index)]),
                       static_cast<double>(points[2 * static_cast<std::size_t>(index) + 1])});
  }
  points = LargeArray<int>();

  // The samples' unrounded coordinates are tested against the rounded corners.
  const TriangleChoice choice = ChooseTriangle(corners, std::span<const Point2>(samples.data(), samples.size()));
  samples = LargeArray<Point2>();
  if (!choice.found) {
    PrintMessage(kThreeNoTriangle);
    return -1;
  }
  // Each corner is the rounded position of a sample, well within the
  // tolerance, so every region lands on a picked sample.
  const double tolerance = params.pickTolerance3 * kScale;
  for (int k = 0; k < kComponents; ++k) {
    PlaceRegion(params, projection, n, corners[static_cast<std::size_t>(choice.corner[k])].data(), tolerance, k);
  }
  FreePlaneSet(projection.table.RowCount(), projection.table);
  FreePlaneSet(kComponents + 2, directions);

  (void)ComputeRegionSpectra(params, channels, spectra);
  if (SolveAbundances(params, channels, spectra, abundances) < 0) return -2;
  return 1;
}

}  // namespace unmix
