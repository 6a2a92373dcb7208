#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include <string>

#include "view/annotations.h"
#include "view/raw_files.h"
#include "view/robust_scale.h"

namespace view {

// Each component's display range over all pixels (see RobustRange).
std::vector<DisplayRange> ComponentRanges(const RawImage& abundances);

// The picture part of the composite, width x height, 8-bit BGR: each
// component scaled to 0 ... 1 by its range and painted in its colour, the
// colours added and clipped at 255.
cv::Mat CompositePixels(const RawImage& abundances, const std::vector<DisplayRange>& ranges);

// The composite with its legend panel below (colours, `labels` (one per
// component) with their ranges, the scale bar when known, scaling rule).
cv::Mat CompositeWithLegend(const RawImage& abundances, const std::vector<DisplayRange>& ranges,
                            const std::vector<std::string>& labels, const ScaleBar& bar = {});

// One component as an 8-bit grey picture scaled by its range: 0 at or below
// the low end, 255 at or above the high end.
cv::Mat ComponentGrey(const RawImage& abundances, int component, DisplayRange range);

// ComponentGrey with a grey colour bar of its abundance values to the right
// and, below, the scale bar when known and a caption naming it by `label`.
cv::Mat ComponentPicture(const RawImage& abundances, int component, DisplayRange range, const std::string& label,
                         const ScaleBar& bar = {});

// Where ComponentPicture draws its colour bar: columns [left, left + width),
// rows top (the range's high end) to bottom (its low end).
struct ColourBarPlace {
  int left, width, top, bottom;
};
ColourBarPlace ComponentBarPlace(int imageWidth, int imageHeight);

}  // namespace view
