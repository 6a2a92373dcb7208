#pragma once

#include <array>
#include <cstdint>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"

namespace unmix {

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
                                    int components, double scale, Projection& out, MessageSink& messages);

}  // namespace unmix
