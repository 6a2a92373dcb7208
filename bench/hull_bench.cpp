#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/search/hull_choice.h"

namespace {

// Points inside a ball: the hull keeps a few hundred corners, as a cloud of
// projected pixel directions does.
std::vector<float> BallCloud(std::int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> points;
  points.reserve(static_cast<std::size_t>(3 * n));
  while (static_cast<std::int64_t>(points.size()) < 3 * n) {
    const float x = uniform(rng), y = uniform(rng), z = uniform(rng);
    if (x * x + y * y + z * z > 1.0f) continue;
    points.insert(points.end(), {x, y, z});
  }
  return points;
}

// Builds and exports the hull as the search does; returns the corner count.
std::int64_t BuildAndCount(const std::vector<float>& points, bool* rebuilt) {
  unmix::Hull3D hull(points.data(), static_cast<std::int64_t>(points.size() / 3));
  platform::StringConsole console;
  unmix::MessageSink messages(console);
  hull.Build(messages);
  if (rebuilt != nullptr) *rebuilt = hull.RebuiltExactly();
  float* vertices = nullptr;
  std::int32_t* faces = nullptr;
  std::int64_t corners = 0;
  std::int64_t faceCount = 0;
  benchmark::DoNotOptimize(hull.Export(vertices, corners, faces, faceCount));
  std::free(vertices);
  std::free(faces);
  return corners;
}

void BM_Hull3DBuild(benchmark::State& state) {
  const std::vector<float> points = BallCloud(state.range(0), 7);
  std::int64_t corners = 0;
  for (auto _ : state) corners = BuildAndCount(points, nullptr);
  state.counters["corners"] = static_cast<double>(corners);
}
BENCHMARK(BM_Hull3DBuild)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);

// A slab a few roundings thick, as three components searched as four give:
// single-precision signs tear the surface early and the hull is built again
// with exact signs.
void BM_Hull3DBuildThinSlab(benchmark::State& state) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> points;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const float x = uniform(rng), y = uniform(rng);
    points.insert(points.end(), {x, y, 0.5f * x - y + 1e-6f * uniform(rng)});
  }
  std::int64_t corners = 0;
  bool rebuilt = false;
  for (auto _ : state) corners = BuildAndCount(points, &rebuilt);
  state.counters["corners"] = static_cast<double>(corners);
  state.counters["rebuilt"] = rebuilt ? 1.0 : 0.0;
}
BENCHMARK(BM_Hull3DBuildThinSlab)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Corners on a circle and samples inside it: every triple is scored against
// every sample, so the cost grows with corners cubed times samples.
void BM_ChooseTriangle(benchmark::State& state) {
  const auto h = static_cast<int>(state.range(0));
  std::vector<unmix::Point2> corners;
  for (int i = 0; i < h; ++i) {
    const double a = 6.283185307179586 * i / h;
    corners.push_back({10000.0 * std::cos(a), 10000.0 * std::sin(a)});
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(-7000.0, 7000.0);
  std::vector<unmix::Point2> samples(10000);
  for (auto& s : samples) s = {uniform(rng), uniform(rng)};
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTriangle(corners, samples));
}
BENCHMARK(BM_ChooseTriangle)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// The corners of a hull built from a ball cloud, as the four-component search
// hands them over; the cost grows with the fourth power of their count.
void BM_ChooseTetrahedron(benchmark::State& state) {
  const std::vector<float> points = BallCloud(state.range(0), 13);
  unmix::Hull3D hull(points.data(), state.range(0));
  platform::StringConsole console;
  unmix::MessageSink messages(console);
  hull.Build(messages);
  float* vertices = nullptr;
  std::int32_t* faces = nullptr;
  std::int64_t count = 0;
  std::int64_t faceCount = 0;
  if (hull.Export(vertices, count, faces, faceCount) == 0) {
    state.SkipWithError("export failed");
    return;
  }
  std::vector<unmix::Point3> corners;
  for (std::int64_t i = 0; i < count; ++i)
    corners.push_back({vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]});
  std::free(vertices);
  std::free(faces);
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTetrahedron(corners));
  state.counters["corners"] = static_cast<double>(count);
}
BENCHMARK(BM_ChooseTetrahedron)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A thin, bent curve a few roundings thick, as heavy smoothing of a
// two-component sample searched as four gives (-n4 -g1000 on 128 x 128: 4,095
// corners): nearly every point is a corner. The plain scan over all
// quadruples took minutes at 1,000 corners and far longer at 4,000.
void BM_ChooseTetrahedronThinCurve(benchmark::State& state) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> along(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<unmix::Point3> corners;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const double t = along(rng);
    const double a = t, b = 0.02 * t * t + 1e-7 * normal(rng), c = 1e-4 * t * t * t + 1e-7 * normal(rng);
    corners.push_back({static_cast<float>(1e-4 * (0.6 * a + 0.8 * b)),
                       static_cast<float>(1e-4 * (-0.48 * a + 0.36 * b + 0.8 * c)),
                       static_cast<float>(1e-4 * (0.64 * a - 0.48 * b + 0.6 * c))});
  }
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTetrahedron(corners));
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_ChooseTetrahedronThinCurve)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// A cube of one spectrum (argument 1) or of two (2), as the search hands it
// over after the collinear report: every sample a corner, 1024 for 64 x 64
// and 65536 for 512 x 512. The scan over their quadruples took minutes to
// years; the answer (none) now comes from one pass over the corners.
void BM_ChooseTetrahedronRepeatedPoints(benchmark::State& state) {
  const unmix::Point3 p = {0.25, -0.125, 3e-5};
  const unmix::Point3 q = {0.5, 0.375, -1e-4};
  std::vector<unmix::Point3> corners;
  for (std::int64_t i = 0; i < state.range(1); ++i) corners.push_back(state.range(0) == 2 && i % 2 ? q : p);
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTetrahedron(corners));
}
BENCHMARK(BM_ChooseTetrahedronRepeatedPoints)
    ->ArgNames({"values", "corners"})
    ->ArgsProduct({{1, 2}, {1024, 65536}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
