#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "library/guarded_run.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/fork_child.h"
#include "platform/memory.h"
#include "platform/parallel_pass.h"
#include "tolvaran/tolvaran.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_sizes.h"
#include "unmix/engine/run_stages.h"
#include "unmix/engine/spectra_check.h"
#include "unmix/io/cube_files.h"
#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/weighted.h"

namespace tolvaran {

std::mutex& RunTurn() {
  // A library caller runs cube after cube, mostly of one size: their large
  // blocks are worth keeping from one run to the next.
  static const bool keeping = (platform::KeepReleasedLargeBlocks(), true);
  (void)keeping;
  // A child forked while another thread held the turn has no thread that
  // will give it back: it starts with a turn of its own.
  static std::atomic<std::mutex*> turn = [] {
    platform::OnFork(nullptr, nullptr, [] { turn.store(new std::mutex); });
    return new std::mutex;
  }();
  return *turn.load();
}

namespace {

using unmix::PlaneSet;
using unmix::PrintMessage;
using unmix::UnmixParams;

// The caller's cube served as the raw input file: the same reader, the same
// conversion and the same line hook as a run on a file.
class CubeInput : public platform::InputFile {
 public:
  CubeInput(const std::uint16_t* values, std::size_t bytes)
      : bytes_(reinterpret_cast<const unsigned char*>(values)), size_(bytes) {}
  std::int64_t Read(void* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, size_ - at_);
    if (count != 0) std::memcpy(buffer, bytes_ + at_, count);
    at_ += count;
    return static_cast<std::int64_t>(count);
  }

 private:
  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An output kept in memory: the writers' bytes, exactly as a file gets them.
class MemoryOutput : public platform::OutputFile {
 public:
  std::int64_t Write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return static_cast<std::int64_t>(size);
  }
  bool Commit() override { return true; }
  const std::vector<unsigned char>& Bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

class CubeFiles : public platform::FileSystem {
 public:
  explicit CubeFiles(const CubeView& cube) : cube_(cube) {}
  std::unique_ptr<platform::InputFile> OpenRead(std::wstring_view) override {
    const std::size_t bytes = static_cast<std::size_t>(cube_.height) * static_cast<std::size_t>(cube_.width) *
                              static_cast<std::size_t>(cube_.channels) * sizeof(std::uint16_t);
    return std::make_unique<CubeInput>(cube_.values, bytes);
  }
  std::unique_ptr<platform::OutputFile> OpenWrite(std::wstring_view, std::wstring_view) override { return nullptr; }
  bool SameFile(std::wstring_view, std::wstring_view) override { return false; }
  bool SameWriteTarget(std::wstring_view, std::wstring_view) override { return false; }

 private:
  CubeView cube_;
};

// The method of params.method alone: no ordering, since the caller's spectra
// keep their order. 1, or the method's negative result.
int SolveByMethod(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  switch (params.method) {
    case 0: return unmix::UnmixRealTime(params, channels, spectra, abundances);
    case 1: return unmix::UnmixLeastSquares(params, channels, spectra, abundances);
    case 2: return unmix::UnmixNonNegative(params, channels, spectra, abundances);
    case 3: return unmix::UnmixWeighted(params, channels, spectra, abundances);
    default: return 1;  // no method: zeros
  }
}

template <typename T>
std::vector<T> ValuesOf(const std::vector<unsigned char>& bytes) {
  // The files are little-endian, as is every machine the engine is built for.
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The record a run on this cube with these options starts from, or the
// refusal's line. The sizes are the command line's ints.
std::string PrepareParams(const CubeView& cube, const Options& options, UnmixParams& params) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (cube.height > kIntMax || cube.width > kIntMax) {
    unmix::SetDefaults(params);
    return "the image size is more than " + std::to_string(kIntMax) + " lines or columns\n";
  }
  FillParams(options, cube.height, cube.width, cube.channels, params);
  return {};
}

// A refusal of the cube itself, after the sizes were found acceptable.
std::string CheckValues(const CubeView& cube) { return cube.values == nullptr ? "the cube has no values\n" : ""; }

// Reads the cube into planes and filters them, as a run does before its
// search. kDone, or how it ended.
Outcome LoadPlanes(const CubeView& cube, const UnmixParams& params, PlaneSet& channels, unmix::ReadSums& sums) {
  CubeFiles files(cube);
  if (unmix::ReadChannels(files, L"", params, channels, &sums) != 0) return Outcome::kOutOfMemory;
  if (unmix::ApplyFilters(params, channels, sums) != 0) return Outcome::kOutOfMemory;
  return Outcome::kDone;
}

// The cube straight into planes, for a solve: no search, so no sums, and no
// file to pass through. The values convert exactly, as the reader converts
// them; a line's channels go plane by plane, as the reader writes them.
Outcome LoadPlanesForSolve(const CubeView& cube, const UnmixParams& params, PlaneSet& channels) {
  const std::int64_t width = params.width;
  const int count = params.channels;
  channels = unmix::AllocImagePlanes(count, width * params.height);
  if (!channels) {
    PrintMessage(unmix::ImageOutOfMemoryMessage(params));
    return Outcome::kOutOfMemory;
  }
  const std::int64_t grain =
      std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(width * count, 1));
  platform::ParallelPass(params.height, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t line = first; line < last; ++line) {
      const std::uint16_t* from = cube.values + line * width * count;
      for (int c = 0; c < count; ++c) {
        double* to = channels[c] + line * width;
        for (std::int64_t x = 0; x < width; ++x) to[x] = static_cast<double>(from[x * count + c]);
      }
    }
  });
  unmix::ReadSums none;
  if (unmix::ApplyFilters(params, channels, none) != 0) return Outcome::kOutOfMemory;
  return Outcome::kDone;
}

// The whole run's tables in the program's files' bytes.
Outcome RunToTables(const CubeView& cube, UnmixParams& params, RunResult& result, bool writeAbundances) {
  PlaneSet channels;
  unmix::ReadSums sums;
  if (const Outcome loaded = LoadPlanes(cube, params, channels, sums); loaded != Outcome::kDone) return loaded;
  if (params.components < 2) params.components = unmix::EstimatedComponents(params, channels, sums);
  if (unmix::MemoryRanOut()) return Outcome::kOutOfMemory;
  PlaneSet spectra;
  PlaneSet abundances;
  if (unmix::SearchComponents(params, channels, sums, spectra, abundances) != 0) return Outcome::kOutOfMemory;
  if (unmix::MemoryRanOut()) return Outcome::kOutOfMemory;

  result.components = params.components;
  MemoryOutput spectraBytes;
  if (unmix::WriteSpectra(spectraBytes, L"", spectra, params.channels, params.components) != 0)
    return Outcome::kInternalError;
  result.spectra = ValuesOf<double>(spectraBytes.Bytes());
  if (!writeAbundances) return Outcome::kDone;
  params.channels = params.components;
  MemoryOutput abundanceBytes;
  if (unmix::WriteAbundances(abundanceBytes, L"", abundances, params) != 0) return Outcome::kInternalError;
  result.abundances = ValuesOf<std::uint16_t>(abundanceBytes.Bytes());
  return Outcome::kDone;
}

RunResult RunWhole(const CubeView& cube, const Options& options, bool writeAbundances) {
  RunResult result;
  result.outcome = Guarded(result.messages, result.status, [&] {
    UnmixParams params;
    std::string refusal = PrepareParams(cube, options, params);
    if (refusal.empty()) refusal = unmix::CheckRunSizes(params, platform::AvailableMemoryBytes());
    if (refusal.empty()) refusal = CheckValues(cube);
    if (!refusal.empty()) {
      PrintMessage(refusal);
      return Outcome::kRefused;
    }
    if (!writeAbundances) params.method = -1;  // no method: zeros, and the ordering still runs
    return RunToTables(cube, params, result, writeAbundances);
  });
  if (result.outcome != Outcome::kDone) {
    result.spectra.clear();
    result.abundances.clear();
  }
  return result;
}

}  // namespace

RunResult Unmix(const CubeView& cube, const Options& options) { return RunWhole(cube, options, true); }

RunResult FindSpectra(const CubeView& cube, const Options& options) { return RunWhole(cube, options, false); }

SolveResult Solve(const CubeView& cube, const std::vector<double>& spectra, int components, const Options& options) {
  SolveResult result;
  result.outcome = Guarded(result.messages, result.status, [&] {
    Options asked = options;
    asked.components = components;
    UnmixParams params;
    std::string refusal = PrepareParams(cube, asked, params);
    if (refusal.empty()) refusal = unmix::CheckSolveSizes(params, components, platform::AvailableMemoryBytes());
    if (refusal.empty()) refusal = CheckValues(cube);
    if (refusal.empty()) refusal = unmix::SpectraRefusal(spectra, cube.channels, components);
    if (!refusal.empty()) {
      PrintMessage(refusal);
      return Outcome::kRefused;
    }
    PlaneSet channels;
    if (const Outcome loaded = LoadPlanesForSolve(cube, params, channels); loaded != Outcome::kDone) return loaded;
    const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;
    PlaneSet table = unmix::AllocPlaneSet(params.channels, components);
    PlaneSet abundances = unmix::AllocImagePlanes(components, pixels);
    if (!table || !abundances) {
      PrintMessage(unmix::ImageOutOfMemoryMessage(params));
      return Outcome::kOutOfMemory;
    }
    // The methods' tolerances are made for spectra with a peak of 1: each
    // spectrum is solved at that scale and its abundances scaled back, which
    // changes no bit for spectra already at 1
    // (a division by 1 is exact).
    const std::vector<double> peaks = unmix::SpectrumPeaks(spectra, components);
    for (int c = 0; c < params.channels; ++c)
      for (int k = 0; k < components; ++k) {
        const double value =
            spectra[static_cast<std::size_t>(c) * static_cast<std::size_t>(components) + static_cast<std::size_t>(k)];
        table[c][k] = value / peaks[static_cast<std::size_t>(k)];
      }
    result.status = SolveByMethod(params, channels, table, abundances) < 0 ? -1 : 0;
    if (unmix::MemoryRanOut()) return Outcome::kOutOfMemory;
    result.abundances.resize(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(components));
    double* out = result.abundances.data();
    platform::ParallelPass(pixels, std::int64_t{1} << 15, [&](std::int64_t first, std::int64_t last, int) {
      for (std::int64_t p = first; p < last; ++p)
        for (int k = 0; k < components; ++k)
          out[p * components + k] = abundances[k][p] / peaks[static_cast<std::size_t>(k)];
    });
    return Outcome::kDone;
  });
  if (result.outcome != Outcome::kDone) result.abundances.clear();
  return result;
}

std::string Version() { return TOLVARAN_VERSION; }

}  // namespace tolvaran
