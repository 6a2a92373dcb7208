#include <cstdint>
#include <new>

#include <opencv2/core.hpp>

#include "unmix/driver/messages.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {

int UnmixLeastSquares(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  const int columns = static_cast<int>(pixels);

  try {
    // The whole cube becomes the right-hand side of one solve: the
    // decomposition of the spectra is done once for every pixel.
    cv::Mat b(n, columns, CV_32FC1);
    cv::Mat a(n, k, CV_32FC1);
    cv::Mat x(k, columns, CV_32FC1);

    for (int comp = 0; comp < k; ++comp) {
      for (int c = 0; c < n; ++c) a.at<float>(c, comp) = static_cast<float>(spectra[c][comp]);
    }
    for (int c = 0; c < n; ++c) {
      const double* plane = channels[c];
      float* row = b.ptr<float>(c);
      for (int p = 0; p < columns; ++p) row[p] = static_cast<float>(plane[p]);
    }

    cv::solve(a, b, x, cv::DECOMP_SVD);

    // Copied unchanged: negative abundances stay, the output writer converts them.
    for (int comp = 0; comp < k; ++comp) {
      const float* row = x.ptr<float>(comp);
      double* plane = abundances[comp];
      for (int p = 0; p < columns; ++p) plane[p] = static_cast<double>(row[p]);
    }
  } catch (const cv::Exception&) {
    PrintMessage(kSolverMemoryError);
    return -1;
  } catch (const std::bad_alloc&) {
    PrintMessage(kSolverMemoryError);
    return -1;
  }
  return 1;
}

}  // namespace unmix
