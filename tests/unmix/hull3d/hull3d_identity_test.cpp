// The hull against its reference: the search reads the corner order and
// the tie-breaking faces, so both must match to the bit, as must the lines
// printed for degenerate sets.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/reference/hull3d.h"

namespace unmix {
namespace {

struct Exported {
  std::vector<float> vertices;
  std::vector<std::int32_t> faces;
  std::string out;
  bool rebuilt = false;
};

template <typename Hull>
Exported BuildAndExport(const std::vector<float>& points) {
  Exported result;
  platform::StringConsole console;
  {
    MessageSink sink(console);
    Hull hull(points.data(), static_cast<std::int64_t>(points.size() / 3));
    hull.Build(sink);
    result.rebuilt = hull.RebuiltExactly();
    float* vertices = nullptr;
    std::int32_t* faces = nullptr;
    std::int64_t vertexCount = 0;
    std::int64_t faceCount = 0;
    EXPECT_EQ(hull.Export(vertices, vertexCount, faces, faceCount), 1);
    result.vertices.assign(vertices, vertices + 3 * vertexCount);
    result.faces.assign(faces, faces + 3 * faceCount);
    std::free(vertices);
    std::free(faces);
  }
  result.out = console.Text();
  return result;
}

// Returns whether the surface tore and the hull was built again.
bool ExpectSameHull(const std::vector<float>& points) {
  const Exported fast = BuildAndExport<Hull3D>(points);
  const Exported slow = BuildAndExport<reference::Hull3D>(points);
  EXPECT_EQ(fast.rebuilt, slow.rebuilt);
  EXPECT_EQ(fast.vertices.size(), slow.vertices.size());
  // Bits, not values: -0.0 and 0.0 must not pass for each other. An empty
  // export has no buffer, and memcmp may not be handed a null one.
  if (!fast.vertices.empty() && fast.vertices.size() == slow.vertices.size()) {
    EXPECT_EQ(std::memcmp(fast.vertices.data(), slow.vertices.data(), fast.vertices.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(fast.faces, slow.faces);
  EXPECT_EQ(fast.out, slow.out);
  return fast.rebuilt;
}

TEST(Hull3DIdentity, RandomCloudsMatchTheReference) {
  struct Case {
    const char* name;
    int grid;           // coordinates on a grid of this many steps (many ties), 0 for continuous
    bool flat;          // every point in one plane
    bool line;          // every point on one line
    bool repeats;       // every point twice
    bool thin;          // a slab a few roundings thick: most points join the hull and each sees many faces
    bool tears;         // some clouds tear the single-precision surface, so both builds are compared
    bool runs = false;  // points come in runs around one place, as image samples in scan order do
    // Mixtures of four corners, most along the edges, with a little noise:
    // the sample clouds' shape, whose hull is a tetrahedron of many small
    // faces with most points deep inside.
    bool simplex = false;
  };
  const Case kCases[] = {
      {"ball", 0, false, false, false, false, false},
      {"grid_ties", 4, false, false, false, false, false},
      {"coarse_grid", 2, false, false, false, false, false},
      {"plane", 0, true, false, false, false, true},
      {"line", 0, false, true, false, false, false},
      {"repeated", 3, false, false, true, false, false},
      {"slab", 0, true, false, false, true, true},
      // Runs of close points are tested against the faces a box at a time;
      // runs from deep inside to within a few roundings of a face (the
      // finest ones tear the single-precision surface).
      {"runs", 0, false, false, false, false, true, true},
      {"simplex", 0, false, false, false, false, true, false, true},
  };
  std::mt19937 rng(5150);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int rebuilds = 0;
    for (int trial = 0; trial < 25; ++trial) {
      const int n = std::uniform_int_distribution<int>(0, c.runs || c.simplex ? 2000 : 400)(rng);
      std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
      std::vector<float> points;
      float centre[3] = {};
      float spread = 1.0f;
      const float corners[4][3] = {
          {-0.9f, -0.7f, -0.8f}, {0.8f, -0.6f, -0.7f}, {0.1f, 0.9f, -0.6f}, {0.0f, 0.1f, 0.9f}};
      // Noise from a fraction of the extent down to a few float roundings.
      const float noise = std::ldexp(1.0f, -std::uniform_int_distribution<int>(4, 21)(rng));
      for (int i = 0; i < n; ++i) {
        float p[3] = {unit(rng), unit(rng), unit(rng)};
        if (c.simplex) {
          float weight[4];
          float total = 0.0f;
          const bool edge = i % 3 != 0;
          for (float& w : weight) total += w = edge ? 0.0f : 0.5f * (unit(rng) + 1.0f);
          if (edge) {
            const int a = std::uniform_int_distribution<int>(0, 3)(rng);
            const int b = (a + std::uniform_int_distribution<int>(1, 3)(rng)) % 4;
            weight[a] = 0.5f * (unit(rng) + 1.0f);
            weight[b] = 1.0f - weight[a];
            total = 1.0f;
          }
          for (int a = 0; a < 3; ++a) {
            float v = noise * unit(rng);
            for (int k = 0; k < 4; ++k) v += weight[k] / total * corners[k][a];
            p[a] = v;
          }
        }
        if (c.runs) {
          if (i % 40 == 0) {
            for (float& v : centre) v = unit(rng);
            spread = std::ldexp(1.0f, -std::uniform_int_distribution<int>(1, 22)(rng));
          }
          for (int a = 0; a < 3; ++a) p[a] = centre[a] + spread * p[a];
        }
        if (c.grid > 0)
          for (float& v : p) v = static_cast<float>(static_cast<int>(v * static_cast<float>(c.grid)));
        if (c.flat) p[2] = 0.5f * p[0] - p[1] + (c.thin ? 1e-6f * unit(rng) : 0.0f);
        if (c.line) p[1] = p[2] = 2.0f * p[0];
        for (int copy = 0; copy < (c.repeats ? 2 : 1); ++copy) points.insert(points.end(), p, p + 3);
      }
      rebuilds += ExpectSameHull(points) ? 1 : 0;
    }
    if (c.tears) {
      EXPECT_GT(rebuilds, 0);
    } else {
      EXPECT_EQ(rebuilds, 0);
    }
  }
}

}  // namespace
}  // namespace unmix
