/*
 * Tries each combination of corner indices in rising order and keeps the best, so a tie goes to
 * the combination met first. Triangles are ranked by the samples strictly inside them, tetrahedra
 * by volume. If nothing beats the default choice, as with too few corners, that default is
 * returned.
 */
#pragma once

// The corner choices as first written, kept as the reference the faster
// choices must match: every triple scored against every sample, every
// quadruple's volume, in index order, strictly more replaces.

#include <cstdint>
#include <span>

#include "unmix/search/hull_choice.h"

namespace unmix::oracle {

inline TriangleChoice ChooseTriangle(std::span<const Point2> corners, std::span<const Point2> samples) {
  TriangleChoice best;
  const auto h = static_cast<int>(corners.size());
  for (int a = 0; a < h; ++a) {
    for (int b = a + 1; b < h; ++b) {
      for (int c = b + 1; c < h; ++c) {
        const Point2& origin = corners[a];
        const double edges[2][2] = {{corners[b][0] - origin[0], corners[c][0] - origin[0]},
                                    {corners[b][1] - origin[1], corners[c][1] - origin[1]}};
        std::int64_t count = 0;
        for (const Point2& s : samples) {
          Point2 ab;
          TriangleCoordinates({s[0] - origin[0], s[1] - origin[1]}, edges, ab);
          // The two values are the sample's weights along the edges from corner a. For corners
          // (0,0), (4,0), (0,4), sample (1,1) gives 0.25 and 0.25 and counts; (2,2) gives a sum of
          // 1, lies on an edge and does not.
          if (ab[0] > 0.0 && ab[1] > 0.0 && ab[0] + ab[1] < 1.0) ++count;
        }
        if (count > best.count) {
          best.corner = {a, b, c};
          best.count = count;
          best.found = true;
        }
      }
    }
  }
  return best;
}

inline TetrahedronChoice ChooseTetrahedron(std::span<const Point3> corners) {
  TetrahedronChoice best;
  const auto n = static_cast<int>(corners.size());
  // The work grows with the fourth power: 40 corners already make 91390 quadruples.
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      for (int c = b + 1; c < n; ++c) {
        for (int d = c + 1; d < n; ++d) {
          const double volume = TetrahedronVolume(corners[a], corners[b], corners[c], corners[d]);
          if (volume > best.volume) {
            best.corner = {a, b, c, d};
            best.volume = volume;
            best.found = true;
          }
        }
      }
    }
  }
  return best;
}

}  // namespace unmix::oracle
