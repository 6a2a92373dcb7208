#include "unmix/search/search_four.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/search/hull_choice.h"
#include "unmix/search/search_frame.h"

namespace unmix {
namespace {

// No minimum count: with no sample at all the projection says so.
constexpr SearchOpening kOpening = {.components = 4, .scale = 1.0, .minSamples = 0, .tooFewSamples = {}};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The hull's corners widened to double, in the order the hull lists them.
// Empty with a message when the export could not obtain its arrays.
bool ExportCorners(const Hull3D& hull, std::vector<Point3>& corners, MessageSink& messages) {
  float* vertexArray = nullptr;
  std::int32_t* faceArray = nullptr;
  std::int64_t vertexCount = 0;
  std::int64_t faceCount = 0;
  if (hull.Export(vertexArray, vertexCount, faceArray, faceCount) == 0) {
    messages.PrintOutOfMemory(kSearchOutOfMemory);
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

// The corners of the samples' hull, in the order the hull lists them; false
// (with a message) when they could not be had. The hull itself is not
// needed once they are out.
bool HullCorners(const SearchSamples& samples, std::vector<Point3>& corners, MessageSink& messages) {
  // The hull works in single precision and hands back bit-identical copies,
  // so each corner is within float rounding of the sample it came from.
  LargeArray<float> points(static_cast<std::size_t>(3 * samples.n));
  for (std::int64_t i = 0; i < samples.n; ++i) {
    const double* row = samples.projection.table[i];
    for (int k = 0; k < 3; ++k)
      points[static_cast<std::size_t>(3 * i + k)] = static_cast<float>(row[samples.projection.axes[k]]);
  }
  Hull3D hull(points.data(), samples.n);
  hull.Build(messages);
  return ExportCorners(hull, corners, messages);
}

}  // namespace

int SearchFourComponents(const UnmixParams& params, const PlaneSet& channels, SearchTargets& found,
                         MessageSink& messages, const GridBrightness* readSums) {
  SearchSamples samples;
  if (OpenSearch(params, channels, readSums, kOpening, samples, messages) != 0) return -1;
  std::vector<Point3> corners;
  if (!HullCorners(samples, corners, messages)) return -1;
  const TetrahedronChoice choice = ChooseTetrahedron(corners);
  if (!choice.found) {
    messages.Print(kFourNoTetrahedron);
    return -1;
  }
  // With the default tolerance of 0 no sample is within it, so each region
  // goes to the sample nearest its corner.
  found = TargetsOf(std::move(samples), CornerTargets(corners, choice.corner), params.pickTolerance4);
  return 1;
}

}  // namespace unmix
