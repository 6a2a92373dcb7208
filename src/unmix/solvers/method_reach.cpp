#include "unmix/solvers/method_reach.h"

#include <algorithm>

#include "unmix/core/unmix_params.h"

namespace unmix {
namespace {

// The real-time method's blocks start at multiples of the block size and
// stop one block short of the image's end; a window from a block start that
// ends past its last needed block's end, or at the image's end, visits the
// same blocks as the whole image over `out`.
void BlockSpan(std::int64_t first, std::int64_t count, std::int64_t size, std::int64_t block, std::int64_t& begin,
               std::int64_t& end) {
  begin = first / block * block;
  const std::int64_t lastStart = (first + count - 1) / block * block;
  end = std::min(size, lastStart + block + 1);
}

}  // namespace

Rect MethodReach(int method, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  switch (method) {
    case 0: {
      UnmixParams defaults;
      SetDefaults(defaults);
      Rect window;
      std::int64_t end = 0;
      BlockSpan(out.top, out.height, imageHeight, defaults.blockSize, window.top, end);
      window.height = end - window.top;
      BlockSpan(out.left, out.width, imageWidth, defaults.blockSize, window.left, end);
      window.width = end - window.left;
      return window;
    }
    // The weights take the 3 x 3 neighbourhood inside the image and the edge
    // rule on its first line and column and its last two; a window whose own
    // edges lie outside `out` or on the image's gives out's pixels theirs.
    case 3: return Grow(out, 1, 1, 2, 2, imageHeight, imageWidth);
    default: return out;
  }
}

}  // namespace unmix
