#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "view/annotations.h"
#include "view/raw_files.h"

namespace view {

// Per pixel the relative residual |x - S a| / |x| (Euclidean norms over the
// channels): x the pixel's cube values, S the spectra (channels x
// components), a the pixel's abundances as stored. A pixel whose cube values
// are all 0 gets 0 when S a is 0 too and 1 otherwise, so no value is NaN or
// infinite. The caller ensures matching sizes.
std::vector<double> RelativeResiduals(const RawImage& cube, const RawSpectra& spectra, const RawImage& abundances);

// The residuals as a colour picture (viridis, 0 to the 99.5th percentile)
// with a labelled colour bar at the right and the definition below.
cv::Mat ResidualMap(const std::vector<double>& residuals, int width, int height, const ScaleBar& bar = {});

}  // namespace view
