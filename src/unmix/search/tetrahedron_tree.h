#pragma once

#include <array>
#include <span>

#include "unmix/search/hull_choice.h"

namespace unmix {

// A quadruple of corner indices, ascending, and a best choice with its place
// in (a, b, c, d) order; a choice of volume 0 is placed after every quadruple.
using Quadruple = std::array<int, 4>;
struct BestTetrahedron {
  TetrahedronChoice choice;
  Quadruple place;
};

// Later beats kept: a greater volume, or an equal one earlier in order.
bool TetrahedronBeats(const BestTetrahedron& later, const BestTetrahedron& kept);

// The quadruple the plain scan over all quadruples in (a, b, c, d) order
// chooses (the first of the greatest computed TetrahedronVolume, none when
// no volume is positive), found from `start` (a quadruple's own volume and
// place, or none) by branch and bound over a tree of the corners. Returns
// false, leaving `best` alone, when a corner is not finite: the bounds would
// mean nothing.
bool SearchTetrahedronTree(std::span<const Point3> corners, const BestTetrahedron& start, BestTetrahedron& best);

}  // namespace unmix
