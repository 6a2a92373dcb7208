#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "view/raw_files.h"
#include "view/robust_scale.h"

namespace view {

// Each component's display range over all pixels (see RobustRange).
std::vector<DisplayRange> ComponentRanges(const RawImage& abundances);

// The picture part of the composite, width x height, 8-bit BGR: each
// component scaled to 0 ... 1 by its range and painted in its colour, the
// colours added and clipped at 255.
cv::Mat CompositePixels(const RawImage& abundances, const std::vector<DisplayRange>& ranges);

// The composite with its legend panel below (colours, ranges, scaling rule).
cv::Mat CompositeWithLegend(const RawImage& abundances, const std::vector<DisplayRange>& ranges);

// One component as an 8-bit grey picture scaled by its range: 0 at or below
// the low end, 255 at or above the high end.
cv::Mat ComponentGrey(const RawImage& abundances, int component, DisplayRange range);

}  // namespace view
