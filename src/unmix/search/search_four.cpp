#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/search/hull_choice.h"
#include "unmix/core/messages.h"
#include "unmix/search/searches.h"
#include "unmix/search/sample_grid.h"
#include "unmix/search/shared_steps.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {
namespace {

constexpr int kComponents = 4;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The hull's corners widened to double, in the order the hull lists them.
// Empty with a message when the export could not obtain its arrays.
bool ExportCorners(const Hull3D& hull, std::vector<Point3>& corners) {
  float* vertexArray = nullptr;
  std::int32_t* faceArray = nullptr;
  std::int64_t vertexCount = 0;
  std::int64_t faceCount = 0;
  if (hull.Export(vertexArray, vertexCount, faceArray, faceCount) == 0) {
    PrintOutOfMemory(kSearchOutOfMemory);
    return false;
  }
  const std::unique_ptr<float, FreeDeleter> vertices(vertexArray);
  const std::unique_ptr<std::int32_t, FreeDeleter> faces(faceArray);  // not needed, only released
  corners.resize(static_cast<std::size_t>(vertexCount));
  for (std::int64_t i = 0; i < vertexCount; ++i) {
    corners[static_cast<std::size_t>(i)] = {vertexArray[3 * i], vertexArray[3 * i + 1], vertexArray[3 * i + 2]};
  }
  return true;
}

}  // namespace

int SearchFourComponents(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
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
  // No minimum count here; with no sample at all the projection says so.
  Projection projection;
  if (ProjectDirections(directions, n, meanDirection.get(), kComponents, 1.0, projection) != 0) return -1;

  // The hull works in single precision and hands back bit-identical copies,
  // so each corner is within float rounding of the sample it came from.
  LargeArray<float> points(static_cast<std::size_t>(3 * n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = projection.table[i];
    for (int k = 0; k < 3; ++k) points[static_cast<std::size_t>(3 * i + k)] = static_cast<float>(row[projection.axes[k]]);
  }
  Hull3D hull(points.data(), n);
  hull.Build();
  std::vector<Point3> corners;
  const bool exported = ExportCorners(hull, corners);
  points = LargeArray<float>();
  if (!exported) return -1;

  const TetrahedronChoice choice = ChooseTetrahedron(corners);
  if (!choice.found) {
    PrintMessage(kFourNoTetrahedron);
    return -1;
  }
  // With the default tolerance of 0 no sample is within it, so each region
  // goes to the sample nearest its corner.
  for (int k = 0; k < kComponents; ++k) {
    PlaceRegion(params, projection, n, corners[static_cast<std::size_t>(choice.corner[k])].data(),
                params.pickTolerance4, k);
  }
  FreePlaneSet(projection.table.RowCount(), projection.table);
  FreePlaneSet(kComponents + 2, directions);

  (void)ComputeRegionSpectra(params, channels, spectra);
  const int solved = SolveAbundances(params, channels, spectra, abundances);
  hull.Release();
  return solved < 0 ? -1 : 1;
}

}  // namespace unmix
