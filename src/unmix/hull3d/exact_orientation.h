#pragma once

namespace unmix {

// Orientation tests on single-precision points that are always right: a
// double evaluation decides when its error bound allows, otherwise the
// points are taken as exact integers (every float is one after scaling by
// 2^149) and the test is done without rounding. Points with a coordinate
// that is not finite give 0 (in the plane) and count as collinear.

// A double evaluation of the determinant below (differences included) is
// within this much of the exact value, relative to its permanent (the same
// sum with every product taken by its magnitude). Float inputs keep every
// nonzero product far above double underflow, so the bound holds throughout.
inline constexpr double kOrientationBound = 1e-14;

// Sign of the determinant of the rows a - p, b - p, c - p: -1 when p lies on
// the side the right-hand normal of a -> b -> c points to.
int ExactVolumeSign(const float (&a)[3], const float (&b)[3], const float (&c)[3], const float (&p)[3]);

// True when a, b and c lie on one line (two or three of them equal included).
bool ExactCollinear(const float (&a)[3], const float (&b)[3], const float (&c)[3]);

}  // namespace unmix
