#pragma once

// Reference for the sample grid the search stages walk.

#include <cstdint>

#include "unmix/core/unmix_params.h"

namespace unmix::reference {

// visit(column, line, pixel), pixel counted with the full image width.
template <typename Visit>
void ForEachGridPixel(const UnmixParams& params, Visit&& visit) {
  for (int line = 0; line < params.searchHeight; line += params.sampleStep) {
    for (int column = 0; column < params.searchWidth; column += params.sampleStep)
      visit(column, line, static_cast<std::int64_t>(line) * params.width + column);
  }
}

}  // namespace unmix::reference
