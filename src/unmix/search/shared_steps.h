#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "unmix/core/large_array.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

// Steps shared by the three endmember searches and the component count.
// Samples are the grid pixels of step sampleStep below searchHeight x
// searchWidth, in scan order (lines ascending, columns left to right).

// The bright samples as root-scaled spectra: C rows x count columns, entry
// sqrt(value) / maxGrey, one column per bright sample in scan order.
// The bright-sample test's grid sums, taken line by line while the cube is
// read (ReadCube's line hook) instead of by a second walk over the planes.
// Lines may come from several workers at once; each grid line is its own.
class GridBrightnessBuilder {
 public:
  explicit GridBrightnessBuilder(const UnmixParams& params);
  // Channel `channel` of image line `line`, channels of a line in order.
  void AddLine(std::int64_t line, int channel, const double* values);
  // The sums, for the planes the lines were read into; null when the grid
  // is empty.
  std::unique_ptr<const GridBrightness> Finish();

 private:
  std::unique_ptr<GridBrightness> sums_;
};

struct BrightSamples {
  PlaneSet matrix;
  std::int64_t count = 0;
};

// Fills `out`. Returns 0, or -1 (with a message) when memory cannot be had.
[[nodiscard]] int CollectBrightSamples(const UnmixParams& params, const PlaneSet& channels, BrightSamples& out);

// Only the bright samples 0, step, 2 step, ... of that matrix, the same
// values, channel ch of kept sample j at values[ch * kept + j]; `bright` is
// the count of all bright samples. Returns 0, or -1 (with a message) when
// memory cannot be had.
[[nodiscard]] int CollectEveryStepthBrightSample(const UnmixParams& params, const PlaneSet& channels, int step,
                                                 LargeArray<double>& values, std::int64_t& bright,
                                                 std::int64_t& kept);

// Band boundaries b0 = 0 < b1 < ... < bK = C; band k is channels b(k) ... b(k+1)-1.
struct BandPartition {
  std::array<int, kMaxComponents + 1> bounds{};
};

// The preset partition when its splits are set, else the searched one.
// Returns 0, or -1 after printing one line on why no usable partition exists
// (too few channels, no bright sample, fewer kept samples than bands, no
// candidate scoring above 0).
// A preset partition whose boundaries do not ascend inside 0 ... C is
// refused the same way. `partition` is written only on success.
[[nodiscard]] int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition);

// Bytes FindBandPartition holds at its peak for `components` (2 ... 4) on a
// cube of params' sizes, an upper bound, or UINT64_MAX past counting; 0 for
// other counts. Its lists per candidate grow with the channel count to the
// power components - 1 and soon outweigh the cube: the run's memory check
// counts them. Keep it in step with the tables FindBandPartition makes.
std::uint64_t BandPartitionPeakBytes(const UnmixParams& params, int components);

// The partitions the search scores, in its order (first boundary outermost,
// each ascending; every band but the last at least 3 channels wide, the last
// at least 4). `visit(candidate, firstChanged)` gets each candidate and the
// first band whose channels differ from the previous candidate's (0 for the
// first). Returns the number of candidates; 0 for a count outside 2 ... 4.
std::int64_t ForEachBandCandidate(int components, int channels,
                                  const std::function<void(const BandPartition&, int firstChanged)>& visit);

// Fills `directions` (K + 2 rows sized for width * height entries, obtained by
// the caller; rows 0..K-1 the unit band-mean vector, row K the column, row
// K+1 the line) and `meanDirection` (K values, zero on entry). Returns the
// direction-sample count N (0 when none; the mean is then left at zero).
std::int64_t CollectDirections(const UnmixParams& params, const PlaneSet& channels, const BandPartition& partition,
                               PlaneSet& directions, double* meanDirection);

// The directions projected onto the plane touching the unit sphere at the
// mean direction: `table` holds N rows x (K + 3) columns (coordinates times
// `scale`, column, line, length), `dominant` the dominant band and `axes` the
// K - 1 other bands ascending.
struct Projection {
  PlaneSet table;
  int dominant = 0;
  std::array<int, kMaxComponents - 1> axes{};
  int axisCount = 0;
};

// Returns 0, or -1 (with a message) when N is 0 or memory cannot be had.
[[nodiscard]] int ProjectDirections(const PlaneSet& directions, std::int64_t n, const double* meanDirection,
                                    int components, double scale, Projection& out);

// Places component `component`'s region around the sample picked for
// `target` (axisCount coordinates in the projection's scale): the longest
// sample strictly within `tolerance`, else the nearest. Writes entry
// `component` of the four region arrays. Requires n > 0. When no sample is
// nearer than 1e8 the region goes to the corner (0, 0), and on an image
// narrower or lower than three margins the region is cut to the image; each
// prints one line.
void PlaceRegion(UnmixParams& params, const Projection& projection, std::int64_t n, const double* target,
                 double tolerance, int component);

}  // namespace unmix
