#pragma once

#include <cmath>

namespace unmix {

// The corners a, b, c of a face less a point p, each difference rounded in T.
template <typename T>
struct CornerOffsets {
  T ax, ay, az;
  T bx, by, bz;
  T cx, cy, cz;
};

// (x0, y0, z0) is a, and so on.
template <typename T>
inline CornerOffsets<T> OffsetsFrom(T x0, T y0, T z0, T x1, T y1, T z1, T x2, T y2, T z2, T px, T py, T pz) {
  return {x0 - px, y0 - py, z0 - pz, x1 - px, y1 - py, z1 - pz, x2 - px, y2 - py, z2 - pz};
}

// The determinant of the rows a - p, b - p, c - p: negative when p lies on
// the side the right-hand normal of a -> b -> c points to. Every operation
// rounds in T in this order, the first two terms summed first; with no
// contraction the single test, the vector loops and the double filter of
// the exact test all round alike, so which points count as inside is
// reproducible.
template <typename T>
inline T SignedVolume(const CornerOffsets<T>& d) {
  return d.ay * (d.bz * d.cx - d.bx * d.cz) + d.az * (d.bx * d.cy - d.by * d.cx) + d.ax * (d.by * d.cz - d.bz * d.cy);
}

// The same sum with every product taken by its magnitude: the scale the
// rounding error of a double SignedVolume is bounded against.
template <typename T>
inline T VolumePermanent(const CornerOffsets<T>& d) {
  return std::fabs(d.ay) * (std::fabs(d.bz * d.cx) + std::fabs(d.bx * d.cz)) +
         std::fabs(d.az) * (std::fabs(d.bx * d.cy) + std::fabs(d.by * d.cx)) +
         std::fabs(d.ax) * (std::fabs(d.by * d.cz) + std::fabs(d.bz * d.cy));
}

}  // namespace unmix
