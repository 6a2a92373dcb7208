#pragma once

#include <cstdint>

#include "unmix/core/rect.h"

namespace unmix {

// The window of the image the abundance method `method` (-u) reads to give
// the abundances of `out` as a run on the whole image gives them: the
// weighted method's 3 x 3 neighbourhood with its edge rule, the real-time
// method's whole pixel blocks; `out` itself for the others.
Rect MethodReach(int method, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out);

}  // namespace unmix
