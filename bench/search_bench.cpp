// The blind search's stages on the 512 x 512 x 32 sample cube (written once
// by the sample writer with its fixed seed, outside the timed loops); the
// band partition also on 2048 x 2048, where every candidate is decomposed.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/hull3d.h"
#include "unmix/io/cube_files.h"
#include "unmix/search/bands/band_partition.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/component_count.h"
#include "unmix/search/directions.h"
#include "unmix/search/hull_choice.h"
#include "unmix/search/projection.h"

namespace {

using unmix::PlaneSet;
using unmix::UnmixParams;

// The planes together with the parameters that describe them; the search functions take both.
struct Sample {
  UnmixParams params{};
  PlaneSet channels;
};

// Messages go nowhere during the timing.
struct Quiet {
  platform::StringConsole console;
  unmix::MessageSink sink{console};
};

// The sample with `components` components, read as the program reads it.
const Sample& SampleCube(int components, int side = 512, int channels = 32) {
  Quiet quiet;
  static std::map<std::tuple<int, int, int>, Sample> cubes;
  auto found = cubes.find({components, side, channels});
  if (found != cubes.end()) return found->second;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("search_bench_" + std::to_string(components) + "_" + std::to_string(side) + "_" + std::to_string(channels));
  std::filesystem::create_directories(folder);
  const std::string command = std::string(MAKE_SAMPLE_CUBE_EXE) + " -n " + std::to_string(components) + " -x " +
                              std::to_string(side) + " -y " + std::to_string(side) + " -c " + std::to_string(channels) +
                              " " + folder.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
  Sample& sample = cubes[{components, side, channels}];
  unmix::SetDefaults(sample.params);
  sample.params.width = side;
  sample.params.height = side;
  sample.params.channels = channels;
  sample.params.components = components;
  sample.params.inputChannels = sample.params.channels;
  sample.params.searchWidth = sample.params.width;
  sample.params.searchHeight = sample.params.height;
  sample.channels = unmix::AllocPlaneSet(sample.params.channels, std::int64_t{side} * side);
  const std::string name = (folder / "cube.raw").string();
  if (unmix::ReadCube(platform::RealFiles(), std::wstring(name.begin(), name.end()), sample.channels, sample.params,
                      quiet.sink) != 0)
    std::abort();
  std::filesystem::remove_all(folder);
  return sample;
}

// The worker limit of a benchmark (its last argument), for one worker
// against two.
struct Workers {
  explicit Workers(std::int64_t limit) { platform::SetWorkerLimit(static_cast<int>(limit)); }
  // The limit is shared by the whole process; resetting it here covers early returns too.
  ~Workers() { platform::SetWorkerLimit(0); }
};

unmix::BandPartition Partition(const Sample& sample) {
  Quiet quiet;
  unmix::BandPartition partition;
  if (unmix::FindBandPartition(sample.params, sample.channels, partition, quiet.sink) != 0) std::abort();
  return partition;
}

unmix::Projection Project(const Sample& sample, double scale, std::int64_t& n) {
  Quiet quiet;
  const int k = sample.params.components;
  const unmix::BandPartition partition = Partition(sample);
  PlaneSet directions = unmix::AllocPlaneSet(k + 2, std::int64_t{512} * 512);
  auto mean = unmix::AllocZeroDoubles(k);
  n = unmix::CollectDirections(sample.params, sample.channels, partition, directions, mean.get());
  unmix::Projection projection;
  if (unmix::ProjectDirections(directions, n, mean.get(), k, scale, projection, quiet.sink) != 0) std::abort();
  return projection;
}

void BM_BrightSamples(benchmark::State& state) {
  Quiet quiet;
  const Workers workers(state.range(0));
  const Sample& sample = SampleCube(2);
  for (auto _ : state) {
    unmix::BrightSamples samples;
    benchmark::DoNotOptimize(unmix::CollectBrightSamples(sample.params, sample.channels, samples, quiet.sink));
  }
}
BENCHMARK(BM_BrightSamples)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BandPartition(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(static_cast<int>(state.range(0)));
  const Workers workers(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(Partition(sample));
}
BENCHMARK(BM_BandPartition)
    ->ArgNames({"K", "workers"})
    ->ArgsProduct({{2, 3, 4}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_BandPartitionLarge(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(4, 2048);
  const Workers workers(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Partition(sample));
}
BENCHMARK(BM_BandPartitionLarge)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

// Four components with many channels, as hyperspectral cameras give: the
// candidates grow as channels^3. On a 64 x 64 image the kept samples are
// few (256), so the screen's own cost shows; on the 512 x 512 sample
// (16384 kept samples) the decompositions of the candidates it leaves.
void BM_BandPartitionChannels(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(4, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const Workers workers(state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(Partition(sample));
}
BENCHMARK(BM_BandPartitionChannels)
    ->ArgNames({"side", "channels", "workers"})
    ->ArgsProduct({{64}, {128, 192, 256}, {1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandPartitionChannels)
    ->ArgNames({"side", "channels", "workers"})
    ->Args({512, 256, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// 1000 channels: 160 million candidates, of which the search holds at most
// kHeldCandidates at a time (it held them all, and the run was refused for
// memory, before).
BENCHMARK(BM_BandPartitionChannels)
    ->ArgNames({"side", "channels", "workers"})
    ->Args({32, 1000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_DirectionsAndProjection(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(static_cast<int>(state.range(0)));
  const int k = sample.params.components;
  const unmix::BandPartition partition = Partition(sample);
  const Workers workers(state.range(1));
  for (auto _ : state) {
    PlaneSet directions = unmix::AllocPlaneSet(k + 2, std::int64_t{512} * 512);
    auto mean = unmix::AllocZeroDoubles(k);
    const std::int64_t n = unmix::CollectDirections(sample.params, sample.channels, partition, directions, mean.get());
    unmix::Projection projection;
    benchmark::DoNotOptimize(unmix::ProjectDirections(directions, n, mean.get(), k, 1.0, projection, quiet.sink));
  }
}
BENCHMARK(BM_DirectionsAndProjection)
    ->ArgNames({"K", "workers"})
    ->ArgsProduct({{2, 3, 4}, {1, 2}})
    ->Unit(benchmark::kMillisecond);

// The three-component search's inputs: unrounded samples and rounded hull
// corners, as it builds them.
void BM_ChooseTriangle(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(3);
  std::int64_t n = 0;
  const unmix::Projection projection = Project(sample, 10000.0, n);
  std::vector<unmix::Point2> samples;
  std::vector<cv::Point> points;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = projection.table[i];
    samples.push_back({row[projection.axes[0]], row[projection.axes[1]]});
    points.emplace_back(static_cast<int>(std::nearbyint(row[projection.axes[0]])),
                        static_cast<int>(std::nearbyint(row[projection.axes[1]])));
  }
  std::vector<int> hull;
  cv::convexHull(points, hull, false, false);
  std::vector<unmix::Point2> corners;
  for (const int i : hull)
    corners.push_back({static_cast<double>(points[static_cast<std::size_t>(i)].x),
                       static_cast<double>(points[static_cast<std::size_t>(i)].y)});
  const Workers workers(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTriangle(corners, samples));
  state.counters["corners"] = static_cast<double>(corners.size());
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_ChooseTriangle)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Packs the three chosen axes of each row as consecutive floats, the layout Hull3D reads: point i
// starts at index 3 * i.
std::vector<float> HullPoints(const unmix::Projection& projection, std::int64_t n) {
  std::vector<float> points;
  for (std::int64_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) points.push_back(static_cast<float>(projection.table[i][projection.axes[a]]));
  return points;
}

void BM_Hull3D(benchmark::State& state) {
  Quiet quiet;
  std::int64_t n = 0;
  const unmix::Projection projection = Project(SampleCube(4), 1.0, n);
  const std::vector<float> points = HullPoints(projection, n);
  std::int64_t corners = 0;
  for (auto _ : state) {
    unmix::Hull3D hull(points.data(), n);
    hull.Build(quiet.sink);
    float* vertices = nullptr;
    std::int32_t* faces = nullptr;
    std::int64_t faceCount = 0;
    benchmark::DoNotOptimize(hull.Export(vertices, corners, faces, faceCount));
    std::free(vertices);
    std::free(faces);
  }
  state.counters["corners"] = static_cast<double>(corners);
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_Hull3D)->Unit(benchmark::kMillisecond);

void BM_ChooseTetrahedron(benchmark::State& state) {
  Quiet quiet;
  std::int64_t n = 0;
  const unmix::Projection projection = Project(SampleCube(4), 1.0, n);
  const std::vector<float> points = HullPoints(projection, n);
  unmix::Hull3D hull(points.data(), n);
  hull.Build(quiet.sink);
  float* vertices = nullptr;
  std::int32_t* faces = nullptr;
  std::int64_t count = 0;
  std::int64_t faceCount = 0;
  if (hull.Export(vertices, count, faces, faceCount) == 0) std::abort();
  std::vector<unmix::Point3> corners;
  for (std::int64_t i = 0; i < count; ++i)
    corners.push_back({vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]});
  std::free(vertices);
  std::free(faces);
  const Workers workers(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(unmix::ChooseTetrahedron(corners));
  state.counters["corners"] = static_cast<double>(count);
}
BENCHMARK(BM_ChooseTetrahedron)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_EstimateCount(benchmark::State& state) {
  Quiet quiet;
  const Sample& sample = SampleCube(static_cast<int>(state.range(0)));
  const Workers workers(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(unmix::EstimateComponentCount(sample.params, sample.channels, quiet.sink));
}
BENCHMARK(BM_EstimateCount)->ArgNames({"K", "workers"})->ArgsProduct({{2, 4}, {1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
