#pragma once

// What the replays of LAPACK's single-precision decomposition (TallSvd,
// WideSvd) share: the bounds its norms and reflectors work within, and its
// sqrt(x^2 + y^2).

#include <algorithm>
#include <cmath>
#include <limits>

namespace unmix::lapack_float {

// The reference BLAS norm sums squares plainly only between kPlainLow and
// kPlainHigh; LAPACK's decomposition rescales matrices whose largest
// magnitude lies outside kNormSmall ... kNormBig (kept well inside its own);
// kSafeMin is slarfg's safe minimum.
inline const float kNormSmall = std::ldexp(1.0f, -63);
inline const float kNormBig = std::ldexp(1.0f, 52);
inline const float kSafeMin = std::ldexp(1.0f, -102);
inline const float kPlainLow = std::ldexp(1.0f, -30);
inline const float kPlainHigh = std::ldexp(1.0f, 30);

// LAPACK's sqrt(x^2 + y^2) without needless overflow, in its order.
inline float Pythagoras(float x, float y) {
  const float xa = std::fabs(x);
  const float ya = std::fabs(y);
  const float w = std::max(xa, ya);
  const float z = std::min(xa, ya);
  if (z == 0.0f || w > std::numeric_limits<float>::max()) return w;
  const float q = z / w;
  return w * std::sqrt(1.0f + q * q);
}

}  // namespace unmix::lapack_float
