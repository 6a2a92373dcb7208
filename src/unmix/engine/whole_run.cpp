#include "unmix/engine/whole_run.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/parallel_pass.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/engine/run_sizes.h"
#include "unmix/engine/run_stages.h"
#include "unmix/engine/spectra_check.h"
#include "unmix/io/cube_files.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/wide_solve.h"

namespace unmix {
namespace {

// A refusal of the cube itself, after the sizes were found acceptable.
std::string CheckValues(bool haveValues) { return haveValues ? "" : "the cube has no values\n"; }

// The cube straight into planes, for a solve: no search, so no sums, and no
// file to pass through. The values convert exactly, as the reader converts
// them; a line's channels go plane by plane, as the reader writes them.
RunEnd LoadPlanesForSolve(const std::uint16_t* values, const UnmixParams& params, PlaneSet& channels,
                          MessageSink& messages) {
  const std::int64_t width = params.width;
  const int count = params.channels;
  channels = AllocImagePlanes(count, width * params.height);
  if (!channels) {
    messages.Print(ImageOutOfMemoryMessage(params));
    return RunEnd::kOutOfMemory;
  }
  const std::int64_t grain =
      std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(width * count, 1));
  platform::ParallelPass(params.height, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t line = first; line < last; ++line) {
      const std::uint16_t* from = values + line * width * count;
      for (int c = 0; c < count; ++c) {
        double* to = channels[c] + line * width;
        for (std::int64_t x = 0; x < width; ++x) to[x] = static_cast<double>(from[x * count + c]);
      }
    }
  });
  ReadSums none;
  if (ApplyFilters(params, channels, none, messages) != 0) return RunEnd::kOutOfMemory;
  return RunEnd::kDone;
}

// The whole run's tables in the program's files' bytes.
RunEnd RunToFiles(platform::FileSystem& files, const UnmixParams& params, const WholeRunFiles& out, int& components,
                  MessageSink& messages) {
  SearchResult result;
  if (RunBetweenFiles(files, L"", params, messages, result) != 0) return RunEnd::kOutOfMemory;

  components = result.components;
  if (WriteSpectra(*out.spectra, L"", result.spectra, params.channels, result.components, messages) != 0)
    return RunEnd::kEngineFault;
  if (out.abundances == nullptr) return RunEnd::kDone;
  if (WriteAbundances(*out.abundances, L"", result.abundances, params, result.components, messages) != 0)
    return RunEnd::kEngineFault;
  return RunEnd::kDone;
}

RunEnd RunChecked(platform::FileSystem& files, const UnmixParams& params, bool haveValues, const WholeRunFiles& out,
                  int& components, MessageSink& messages) {
  std::string refusal = CheckRunSizes(params, platform::AvailableMemoryBytes());
  if (refusal.empty()) refusal = CheckValues(haveValues);
  if (!refusal.empty()) {
    messages.Print(refusal);
    return RunEnd::kRefused;
  }
  UnmixParams run = params;
  if (out.abundances == nullptr) run.method = -1;  // no method: zeros, and the ordering still runs
  return RunToFiles(files, run, out, components, messages);
}

RunEnd SolveChecked(const std::uint16_t* values, const UnmixParams& params, std::span<const double> spectra,
                    int components, std::vector<double>& abundances, int& status, MessageSink& messages) {
  std::string refusal = CheckSolveSizes(params, components, platform::AvailableMemoryBytes());
  if (refusal.empty()) refusal = CheckValues(values != nullptr);
  if (refusal.empty()) refusal = SpectraRefusal(spectra, params.channels, components);
  const bool wide = components > kMaxComponents;
  if (refusal.empty() && wide) refusal = WideMethodRefusal(params.method, components);
  if (!refusal.empty()) {
    messages.Print(refusal);
    return RunEnd::kRefused;
  }
  UnmixParams run = params;
  const std::int64_t pixels = static_cast<std::int64_t>(run.width) * run.height;
  // The methods' tolerances are made for spectra with a peak of 1: each
  // spectrum is solved at that scale and its abundances scaled back, which
  // changes no bit for spectra already at 1 (a division by 1 is exact).
  const std::vector<double> peaks = SpectrumPeaks(spectra, components);
  const std::size_t columns = static_cast<std::size_t>(components);
  std::vector<double> scaled(spectra.begin(), spectra.end());
  for (std::size_t at = 0; at < scaled.size(); ++at) scaled[at] /= peaks[at % columns];
  PlaneSet table;
  if (!wide) {
    table = AllocPlaneSet(run.channels, components);
    if (!table) {
      messages.Print(ImageOutOfMemoryMessage(run));
      return RunEnd::kOutOfMemory;
    }
    for (int c = 0; c < run.channels; ++c)
      for (int k = 0; k < components; ++k)
        table[c][k] =
            scaled[static_cast<std::size_t>(c) * static_cast<std::size_t>(components) + static_cast<std::size_t>(k)];
  }
  // The non-negative method on an unfiltered cube sums each batch of pixels
  // where it converts it: no planes, and one pass over the cube.
  const bool filtered = run.gaussianSize > 0.0 || run.spectralFilterSize > 2;
  const std::size_t count = static_cast<std::size_t>(pixels) * columns;
  abundances.reserve(count);
  platform::AdviseHugePages(abundances.data(), count * sizeof(double));
  if (!wide && run.method == 2 && !filtered) {
    abundances.resize(count);
    status = UnmixNonNegativeFromCube(run, values, table, peaks.data(), abundances.data(), messages) < 0 ? -1 : 0;
    if (messages.RanOut()) return RunEnd::kOutOfMemory;
    return RunEnd::kDone;
  }
  PlaneSet channels;
  if (const RunEnd loaded = LoadPlanesForSolve(values, run, channels, messages); loaded != RunEnd::kDone) return loaded;
  if (wide) {
    SolveWide(channels, run.channels, pixels, scaled, components, run.method, abundances);
    for (std::size_t at = 0; at < abundances.size(); ++at) abundances[at] /= peaks[at % columns];
    return RunEnd::kDone;
  }
  PlaneSet solved = AllocImagePlanes(components, pixels);
  if (!solved) {
    messages.Print(ImageOutOfMemoryMessage(run));
    return RunEnd::kOutOfMemory;
  }
  status = SolveWithMethod(run, channels, table, solved, messages) < 0 ? -1 : 0;
  if (messages.RanOut()) return RunEnd::kOutOfMemory;
  abundances.resize(count);
  double* to = abundances.data();
  platform::ParallelPass(pixels, std::int64_t{1} << 15, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t p = first; p < last; ++p)
      for (int j = 0; j < components; ++j) to[p * components + j] = solved[j][p] / peaks[static_cast<std::size_t>(j)];
  });
  return RunEnd::kDone;
}

}  // namespace

RunEnd RunWhole(platform::FileSystem& files, const UnmixParams& params, bool haveValues, const WholeRunFiles& out,
                int& components, MessageSink& messages) {
  return Finished(RunChecked(files, params, haveValues, out, components, messages), messages);
}

RunEnd SolveWhole(const std::uint16_t* values, const UnmixParams& params, std::span<const double> spectra,
                  int components, std::vector<double>& abundances, int& status, MessageSink& messages) {
  return Finished(SolveChecked(values, params, spectra, components, abundances, status, messages), messages);
}

}  // namespace unmix
