#include "unmix/search/region_placement.h"

#include <cmath>
#include <cstdint>

#include "unmix/core/messages.h"

namespace unmix {
namespace {

// Shifts by the margin, not clamps: a pixel near an edge lies off the
// region's centre rather than the region leaving the image.
int ShiftIntoImage(int position, int margin, int size) {
  if (position < margin) position += margin;
  if (position > size - margin - 1) position -= margin;
  return position;
}

// Only an image smaller than three margins can leave a shifted region
// outside; cut it to the image rather than read beyond the planes.
bool CutToImage(int& begin, int& end, int size) {
  bool cut = false;
  if (begin < 0) {
    begin = 0;
    cut = true;
  }
  if (end > size) {
    end = size;
    cut = true;
  }
  return cut;
}

}  // namespace

void PlaceRegion(const UnmixParams& params, const Projection& projection, std::int64_t n, const double* target,
                 double tolerance, int component, PureRegions& regions, MessageSink& messages) {
  const int k = static_cast<int>(projection.table.RowLength()) - 3;  // columns: K coordinates, column, line, length
  bool picked = false;
  int pickX = 0, pickY = 0;
  double pickLength = 0.0;
  bool haveNearest = false;
  int nearX = 0, nearY = 0;
  double nearest = 1e8;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = projection.table[i];
    double dist;
    if (projection.axisCount == 1) {
      dist = std::fabs(row[projection.axes[0]] - target[0]);
    } else {
      double squares = 0.0;
      for (int a = 0; a < projection.axisCount; ++a) {
        const double d = row[projection.axes[a]] - target[a];
        squares += d * d;
      }
      dist = std::sqrt(squares);
    }
    // Strict comparisons: the first of equal candidates in scan order wins.
    if (dist < tolerance && row[k + 2] > pickLength) {
      picked = true;
      pickX = static_cast<int>(row[k]);
      pickY = static_cast<int>(row[k + 1]);
      pickLength = row[k + 2];
    }
    if (dist < nearest) {
      haveNearest = true;
      nearX = static_cast<int>(row[k]);
      nearY = static_cast<int>(row[k + 1]);
      nearest = dist;
    }
  }

  int x = pickX, y = pickY;
  if (!picked || x < 0 || x >= params.searchWidth || y < 0 || y >= params.searchHeight) {
    x = nearX;
    y = nearY;
    if (!haveNearest) messages.Print(NoNearSampleMessage(component));  // then the corner (0, 0)
  }
  const int r = params.regionMargin;
  x = ShiftIntoImage(x, r, params.searchWidth);
  y = ShiftIntoImage(y, r, params.searchHeight);
  int x0 = x - r, x1 = x + r, y0 = y - r, y1 = y + r;
  const bool cutX = CutToImage(x0, x1, params.searchWidth);
  const bool cutY = CutToImage(y0, y1, params.searchHeight);
  if (cutX || cutY) messages.Print(RegionCutMessage(component));
  const auto at = static_cast<std::size_t>(component);
  regions.x0[at] = x0;
  regions.x1[at] = x1;
  regions.y0[at] = y0;
  regions.y1[at] = y1;
}

}  // namespace unmix
