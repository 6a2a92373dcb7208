#include "unmix/engine/run_stages.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "unmix/core/messages.h"
#include "unmix/filters/gaussian_smooth.h"
#include "unmix/filters/spectral_smooth.h"
#include "unmix/io/cube_files.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/component_count.h"
#include "unmix/search/search_four.h"
#include "unmix/search/search_three.h"
#include "unmix/search/search_two.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/region_spectra.h"

namespace unmix {
namespace {

// The spatial smoothing, channel by channel in place. Returns 0 or -1.
[[nodiscard]] int SmoothSpatially(const UnmixParams& params, PlaneSet& channels, MessageSink& messages) {
  std::vector<double*> lines(static_cast<std::size_t>(params.height));
  const ImageDims dims = DimsOf(params);
  for (int c = 0; c < params.channels; ++c) {
    // A wide filter takes seconds a channel, in no pass: a cancelled call ends here.
    platform::ThrowIfCancelled();
    for (int j = 0; j < params.height; ++j)
      lines[static_cast<std::size_t>(j)] = channels[c] + static_cast<std::int64_t>(j) * params.width;
    if (GaussianSmooth(dims, lines.data(), params.gaussianSize) < 0) {
      messages.Print(ImageOutOfMemoryMessage(params));
      return -1;
    }
  }
  return 0;
}

// The spectral smoothing into new planes, which replace the channels.
// Returns 0 or -1.
[[nodiscard]] int SmoothSpectrally(const UnmixParams& params, PlaneSet& channels, MessageSink& messages) {
  PlaneSet smoothed = AllocImagePlanes(params.channels, static_cast<std::int64_t>(params.width) * params.height);
  if (!smoothed) {
    messages.Print(ImageOutOfMemoryMessage(params));
    return -1;
  }
  if (SpectralSmoothImage(DimsOf(params), params.channels, params.spectralFilterSize, channels, smoothed) != 0) {
    messages.Print(ImageOutOfMemoryMessage(params));
    return -1;
  }
  FreePlaneSet(params.channels, channels);
  channels = std::move(smoothed);
  return 0;
}

}  // namespace

int ReadChannels(platform::FileSystem& files, std::wstring_view input, const UnmixParams& params, PlaneSet& channels,
                 ReadSums* sums, MessageSink& messages) {
  channels = AllocImagePlanes(params.channels, static_cast<std::int64_t>(params.width) * params.height);
  if (!channels) {
    messages.Print(ImageOutOfMemoryMessage(params));
    return -1;
  }
  if (sums == nullptr) return ReadCube(files, input, channels, params, messages);
  // The search's first walk over the planes, its bright-sample sums, is
  // taken while each line is still in cache from the reading.
  GridBrightnessBuilder brightness(params);
  const auto onLine = [&](std::int64_t line, int channel, const double* values) {
    brightness.AddLine(line, channel, values);
  };
  if (ReadCube(files, input, channels, params, messages, onLine) != 0) return -1;
  *sums = brightness.Finish();
  return 0;
}

int ApplyFilters(const UnmixParams& params, PlaneSet& channels, ReadSums& sums, MessageSink& messages) {
  // Either filter gives the planes other values than the sums were taken from.
  if (params.gaussianSize > 0.0 || params.spectralFilterSize > 2) sums.reset();
  if (params.gaussianSize > 0.0 && SmoothSpatially(params, channels, messages) != 0) return -1;
  if (params.spectralFilterSize > 2 && SmoothSpectrally(params, channels, messages) != 0) return -1;
  return 0;
}

int EstimatedComponents(const UnmixParams& params, const PlaneSet& channels, const ReadSums& sums,
                        MessageSink& messages) {
  const int estimate = EstimateComponentCount(params, channels, messages, sums.get());
  return std::clamp(estimate, 2, kMaxComponents);
}

int FindTargets(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums,
                SearchTargets& found, MessageSink& messages) {
  switch (params.components) {
    case 2: return SearchTwoComponents(params, channels, found, messages, readSums);
    case 3: return SearchThreeComponents(params, channels, found, messages, readSums);
    case 4: return SearchFourComponents(params, channels, found, messages, readSums);
    default: return -1;
  }
}

int SolveAtTargets(const UnmixParams& params, const PlaneSet& channels, SearchTargets found, PureRegions& regions,
                   PlaneSet& spectra, PlaneSet& abundances, MessageSink& messages) {
  PlaceRegions(params, found, regions, messages);
  found = SearchTargets();  // before the abundance stage takes its memory
  (void)ComputeRegionSpectra(params, regions, channels, spectra, messages);
  return SolveAbundances(params, regions, channels, spectra, abundances, messages);
}

int ComponentsToSearch(const UnmixParams& params, const PlaneSet& channels, const ReadSums& sums,
                       MessageSink& messages) {
  return params.components < 2 ? EstimatedComponents(params, channels, sums, messages) : params.components;
}

int SearchComponents(const UnmixParams& params, int components, const PlaneSet& channels, const ReadSums& sums,
                     SearchResult& result, MessageSink& messages) {
  // The run's parameters for the count searched for; what the stages find
  // goes into `result`.
  const UnmixParams stages = [&] {
    UnmixParams counted = params;
    counted.components = components;
    return counted;
  }();
  result.components = components;
  result.spectra = AllocPlaneSet(stages.channels, components);
  result.abundances = AllocImagePlanes(components, static_cast<std::int64_t>(stages.width) * stages.height);
  if (!result.spectra || !result.abundances) {
    messages.Print(ImageOutOfMemoryMessage(stages));
    return -1;
  }
  // The search's result is not examined: the files are written from
  // whatever the tables hold.
  SearchTargets found;
  if (FindTargets(stages, channels, sums.get(), found, messages) > 0)
    (void)SolveAtTargets(stages, channels, std::move(found), result.regions, result.spectra, result.abundances,
                         messages);
  return 0;
}

int RunBetweenFiles(platform::FileSystem& files, std::wstring_view input, const UnmixParams& params,
                    MessageSink& messages, SearchResult& result) {
  PlaneSet channels;
  ReadSums sums;
  if (ReadChannels(files, input, params, channels, &sums, messages) != 0) return -1;
  if (ApplyFilters(params, channels, sums, messages) != 0) return -1;
  const int components = ComponentsToSearch(params, channels, sums, messages);
  if (messages.RanOut()) return -1;
  if (SearchComponents(params, components, channels, sums, result, messages) != 0) return -1;
  return messages.RanOut() ? -1 : 0;
}

}  // namespace unmix
