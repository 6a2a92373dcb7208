#include "unmix/solvers/least_squares.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include <opencv2/core.hpp>

#include "platform/parallel_pass.h"
#include "unmix/core/messages.h"
#include "unmix/solvers/abundance_stage.h"

namespace unmix {
namespace {

// Pixels handed to one cv::solve. The solver factors the spectra and then
// treats every right-hand-side column on its own, so a pixel's bits do not
// depend on which columns share its call (the identity tests hold it to
// that); a slice keeps the single-precision copy of the cube small.
constexpr int kSlicePixels = 4096;

// The pixels [begin, end), kSlicePixels to a solve. Throws cv::Exception or
// std::bad_alloc when OpenCV cannot obtain its matrices.
void SolveSlices(int n, int k, const PlaneSet& spectra, const PlaneSet& channels, std::int64_t begin, std::int64_t end,
                 PlaneSet& abundances) {
  cv::Mat a(n, k, CV_32FC1);
  for (int comp = 0; comp < k; ++comp) {
    for (int c = 0; c < n; ++c) a.at<float>(c, comp) = static_cast<float>(spectra[c][comp]);
  }
  cv::Mat b;
  cv::Mat x;
  for (std::int64_t first = begin; first < end; first += kSlicePixels) {
    const int columns = static_cast<int>(std::min<std::int64_t>(kSlicePixels, end - first));
    b.create(n, columns, CV_32FC1);
    x.create(k, columns, CV_32FC1);
    for (int c = 0; c < n; ++c) {
      const double* plane = channels[c] + first;
      float* row = b.ptr<float>(c);
      for (int p = 0; p < columns; ++p) row[p] = static_cast<float>(plane[p]);
    }

    cv::solve(a, b, x, cv::DECOMP_SVD);

    // Copied unchanged: negative abundances stay, the output writer converts them.
    for (int comp = 0; comp < k; ++comp) {
      const float* row = x.ptr<float>(comp);
      double* plane = abundances[comp] + first;
      for (int p = 0; p < columns; ++p) plane[p] = static_cast<double>(row[p]);
    }
  }
}

// Back to the zero fill the planes came with, as if nothing had been solved.
void Unsolved(int k, std::int64_t pixels, PlaneSet& abundances, MessageSink& messages) {
  for (int comp = 0; comp < k; ++comp) std::fill_n(abundances[comp], pixels, 0.0);
  messages.PrintOutOfMemory(kSolverMemoryError);
}

}  // namespace

int UnmixLeastSquares(const UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances,
                      MessageSink& messages) {
  const int n = params.channels;
  const int k = params.components;
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
  // OpenCV counts columns in int; a larger image cannot be held at all.
  if (pixels > std::numeric_limits<int>::max()) {
    messages.PrintOutOfMemory(kSolverMemoryError);
    return -1;
  }

  try {
    platform::ParallelPass(pixels, kPixelGrain, [&](std::int64_t begin, std::int64_t end, int /*chunk*/) {
      SolveSlices(n, k, spectra, channels, begin, end, abundances);
    });
  } catch (const cv::Exception&) {
    Unsolved(k, pixels, abundances, messages);
    return -1;
  } catch (const std::bad_alloc&) {
    Unsolved(k, pixels, abundances, messages);
    return -1;
  }
  return 1;
}

}  // namespace unmix
