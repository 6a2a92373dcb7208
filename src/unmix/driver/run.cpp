#include "unmix/driver/run.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/wide_text.h"
#include "unmix/driver/command_line.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/filters/gaussian_smooth.h"
#include "unmix/filters/spectral_smooth.h"
#include "unmix/io/cube_files.h"
#include "unmix/search/component_count.h"
#include "unmix/search/searches.h"
#include "unmix/search/shared_steps.h"

namespace unmix {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Working space beyond the large tables: line buffers, small matrices, the
// program itself.
constexpr std::uint64_t kSlackBytes = 64 * kMiB;

// Smallest channel count whose bands can be searched for k components: every
// band but the last has at least 3 channels and the last at least 4.
int ChannelsNeeded(int components) { return 3 * components + 1; }

}  // namespace

std::uint64_t PeakMemoryBytes(const UnmixParams& params) {
  const Wide n = static_cast<Wide>(static_cast<std::uint64_t>(params.width)) * static_cast<std::uint64_t>(params.height);
  const Wide c = static_cast<std::uint64_t>(params.channels);
  // An estimate may ask for up to four components.
  const Wide k = static_cast<std::uint64_t>(params.components < 2 ? kMaxComponents : params.components);
  const Wide cube = 8 * n * c;
  const Wide abundances = 8 * n * k;
  // The largest single stage beside the cube and the abundance planes: the
  // smoothed copy of the cube, the weight planes or the single-precision
  // least-squares copy, the search's direction and projection tables, or the
  // band partition's tables.
  const Wide search = 8 * n * (k + 2) + 2 * n * (k + 4);
  // The band partition's lists per candidate outgrow the cube from a few
  // hundred channels on; an estimate may search any count.
  Wide bands = 0;
  for (int searched = 2; searched <= kMaxComponents; ++searched) {
    if (params.components < 2 || searched == params.components)
      bands = std::max<Wide>(bands, BandPartitionPeakBytes(params, searched));
  }
  const Wide stage = std::max({cube, 4 * n * (c + k), search, 16 * n, bands});
  // The bright-sample sums taken while reading, one per grid pixel.
  const Wide step = static_cast<std::uint64_t>(params.sampleStep > 0 ? params.sampleStep : 1);
  const Wide grid = 8 * ((static_cast<std::uint64_t>(params.width) + step - 1) / step) *
                    ((static_cast<std::uint64_t>(params.height) + step - 1) / step);
  const Wide total = cube + abundances + stage + grid + 8 * c * k + kSlackBytes;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

std::string CheckRunSizes(const UnmixParams& params, std::uint64_t memoryBytes) {
  if (params.width <= 0 || params.height <= 0 || params.channels <= 0)
    return ImageSizeMessage(params.width, params.height, params.channels);
  if (params.maxGrey <= 0) return MaxGreyMessage(params.maxGrey);
  // An estimate is at least 2, so too few channels for two components can
  // never be searched, whatever the cube holds.
  const int searched = params.components < 2 ? 2 : params.components;
  if (searched <= kMaxComponents && params.channels < ChannelsNeeded(searched))
    return TooFewChannelsMessage(params.channels, searched, ChannelsNeeded(searched));
  const std::uint64_t peak = PeakMemoryBytes(params);
  const int components = params.components < 2 ? kMaxComponents : params.components;
  // A size past counting is refused even when the system cannot tell its memory.
  if (peak == std::numeric_limits<std::uint64_t>::max()) return MemoryPastCountingMessage(params, components);
  if (memoryBytes != 0 && peak > memoryBytes)
    return MemoryNeededMessage(params, components, peak / kMiB, memoryBytes / kMiB);
  return {};
}

namespace {

int OutOfMemory() {
  PrintMessage(kOutOfMemoryForRun);
  return -1;
}

int RunSteps(std::wstring_view commandLine, RunEnvironment& env) {
  UnmixParams params;
  SetDefaults(params);
  RunNames names;

  if (ParseCommandLine(commandLine, params, names) < 0 || names.input[0] == L'\0' || names.output[0] == L'\0') {
    PrintUsage();
    return -1;
  }

  params.inputChannels = params.channels;
  params.searchWidth = params.width;
  params.searchHeight = params.height;

  const std::uint64_t memory = env.memoryBytes != 0 ? env.memoryBytes : platform::AvailableMemoryBytes();
  if (const std::string refusal = CheckRunSizes(params, memory); !refusal.empty()) {
    PrintMessage(refusal);
    return -1;
  }
  // Writing over the input would destroy the user's cube (the output) or
  // leave it replaced by a few doubles (the spectra); links and other
  // spellings of the same file count too.
  for (const wchar_t* written : {names.spectra, names.output}) {
    if (written[0] != L'\0' && env.files.SameFile(written, names.input)) {
      PrintMessage(SameAsInputMessage(written, names.input));
      return -1;
    }
  }
  // The later of the two writes would replace the earlier one, also when a
  // link, dangling or not, leads one name to the other.
  if (names.spectra[0] != L'\0' && env.files.SameWriteTarget(names.spectra, names.output)) {
    PrintMessage(SpectraAsOutputMessage(names.spectra, names.output));
    return -1;
  }
  // Opened before the work, so a name that cannot be written is told at
  // once; the replace checks again that it does not land on the input.
  int status = 0;
  std::unique_ptr<platform::OutputFile> spectraFile;
  if (names.spectra[0] != L'\0' && !(spectraFile = env.files.OpenWrite(names.spectra, names.input))) {
    PrintMessage(OutputOpenMessage(names.spectra));
    status = -1;
  }
  std::unique_ptr<platform::OutputFile> outputFile = env.files.OpenWrite(names.output, names.input);
  if (!outputFile) {
    PrintMessage(OutputOpenMessage(names.output));
    status = -1;
    // Nothing the run could find would reach a file.
    if (!spectraFile) return -1;
  }
  const std::int64_t pixels = static_cast<std::int64_t>(params.width) * params.height;

  PlaneSet channels = AllocImagePlanes(params.channels, pixels);
  if (!channels) {
    PrintMessage(ImageOutOfMemoryMessage(params));
    return -1;
  }
  // The search's first walk over the planes, its bright-sample sums, is
  // taken while each line is still in cache from the reading.
  GridBrightnessBuilder brightness(params);
  const auto onLine = [&](std::int64_t line, int channel, const double* values) {
    brightness.AddLine(line, channel, values);
  };
  if (ReadCube(env.files, names.input, channels, params, onLine) != 0) return -1;
  channels.SetBrightness(brightness.Finish());

  if (params.gaussianSize > 0.0) {
    channels.SetBrightness(nullptr);  // the values change in place
    std::vector<double*> lines(static_cast<std::size_t>(params.height));
    const ImageDims dims = DimsOf(params);
    for (int c = 0; c < params.channels; ++c) {
      for (int j = 0; j < params.height; ++j)
        lines[static_cast<std::size_t>(j)] = channels[c] + static_cast<std::int64_t>(j) * params.width;
      if (GaussianSmooth(dims, lines.data(), params.gaussianSize) < 0) {
        PrintMessage(ImageOutOfMemoryMessage(params));
        return -1;
      }
    }
  }

  if (params.spectralFilterSize > 2) {
    PlaneSet smoothed = AllocImagePlanes(params.channels, pixels);
    if (!smoothed) {
      PrintMessage(ImageOutOfMemoryMessage(params));
      return -1;
    }
    if (SpectralSmoothImage(DimsOf(params), params.channels, params.spectralFilterSize, channels, smoothed) != 0) {
      PrintMessage(ImageOutOfMemoryMessage(params));
      return -1;
    }
    FreePlaneSet(params.channels, channels);
    channels = std::move(smoothed);
  }

  if (params.components < 2) {
    params.components = EstimateComponentCount(params, channels);
    if (params.components < 2) params.components = 2;
    if (params.components > kMaxComponents) params.components = kMaxComponents;
  }
  if (MemoryRanOut()) return OutOfMemory();

  PlaneSet spectra = AllocPlaneSet(params.channels, params.components);
  PlaneSet abundances = AllocImagePlanes(params.components, pixels);
  if (!spectra || !abundances) {
    PrintMessage(ImageOutOfMemoryMessage(params));
    return -1;
  }

  // The search's result is not examined: the files are written from
  // whatever the tables hold.
  switch (params.components) {
    case 2: (void)SearchTwoComponents(params, channels, spectra, abundances); break;
    case 3: (void)SearchThreeComponents(params, channels, spectra, abundances); break;
    case 4: (void)SearchFourComponents(params, channels, spectra, abundances); break;
    default: break;
  }
  // Tables a stage was refused are zeros, not a finding: nothing is written.
  if (MemoryRanOut()) return OutOfMemory();

  const auto finished = [&](platform::OutputFile& file, const wchar_t* name, int result) {
    if (result == 0) return;
    if (file.HeldBackForKeptFile()) PrintMessage(SameAsInputMessage(name, names.input));
    status = -1;
  };
  if (spectraFile)
    finished(*spectraFile, names.spectra,
             WriteSpectra(*spectraFile, names.spectra, spectra, params.channels, params.components));
  params.channels = params.components;
  if (outputFile) finished(*outputFile, names.output, WriteAbundances(*outputFile, names.output, abundances, params));
  return status;
}

}  // namespace

int RunUnmix(std::wstring_view commandLine, RunEnvironment& env) {
  ScopedMessageConsole messages(env.console);
  try {
    return RunSteps(commandLine, env);
  } catch (const ProcessEnd& end) {
    return end.status;
  } catch (const std::bad_alloc&) {
    // A stage's own working memory: the tables it was refused are not written.
    return OutOfMemory();
  } catch (const cv::Exception& error) {
    // OpenCV reports its own allocations this way; it raises nothing else
    // on the matrices the stages hand it.
    if (error.code == cv::Error::StsNoMem) return OutOfMemory();
    PrintMessage(kInternalError);
    return -1;
  } catch (const std::exception&) {
    PrintMessage(kInternalError);
    return -1;
  }
}

}  // namespace unmix
