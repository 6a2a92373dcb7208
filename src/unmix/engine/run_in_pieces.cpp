#include "unmix/engine/run_in_pieces.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/engine/run_sizes.h"
#include "unmix/engine/run_stages.h"
#include "unmix/engine/spectra_check.h"
#include "unmix/filters/filter_reach.h"
#include "unmix/io/cube_files.h"
#include "unmix/search/search_frame.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/method_reach.h"
#include "unmix/solvers/region_spectra.h"
#include "unmix/solvers/wide_solve.h"

namespace unmix {
namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// The record of `run` for an image of these sizes. Sizes beyond an int
// cannot reach here: no whole run takes them, so neither does a piece.
UnmixParams SizedFor(const UnmixParams& run, std::int64_t height, std::int64_t width, int channels) {
  UnmixParams params = run;
  SetImageSizes(params, static_cast<int>(height), static_cast<int>(width), channels);
  return params;
}

// The raw window in planes, filtered, then only `keep` of it (inside the
// window) in `planes`, with `params` for `keep`'s sizes. kDone, or how it
// ended (a refusal printed its line).
RunEnd FilteredPlanes(const RawWindow& raw, std::int64_t imageHeight, std::int64_t imageWidth, const UnmixParams& run,
                      const Rect& keep, PlaneSet& planes, UnmixParams& params, MessageSink& messages) {
  const Rect& rawRect = raw.rect;
  const Rect expected = PieceFilterReach(run, imageHeight, imageWidth, keep);
  if (raw.values == nullptr || raw.height != rawRect.height || raw.width != rawRect.width || raw.channels <= 0 ||
      imageHeight > kIntMax || imageWidth > kIntMax || !Inside(expected, rawRect) ||
      !Inside(rawRect, Rect{0, 0, imageHeight, imageWidth})) {
    messages.Print("the window does not hold what the piece needs\n");
    return RunEnd::kRefused;
  }
  const int count = raw.channels;
  const UnmixParams whole = SizedFor(run, rawRect.height, rawRect.width, count);
  const std::int64_t width = rawRect.width;
  PlaneSet window = AllocImagePlanes(count, width * rawRect.height);
  if (!window) return RunEnd::kOutOfMemory;
  if (raw.planes) {
    const std::int64_t pixels = width * rawRect.height;
    for (int c = 0; c < count; ++c) std::copy_n(raw.values + c * pixels, pixels, window[c]);
  } else {
    for (std::int64_t line = 0; line < rawRect.height; ++line) {
      const std::uint16_t* from = raw.values + line * width * count;
      for (int c = 0; c < count; ++c) {
        double* to = window[c] + line * width;
        for (std::int64_t x = 0; x < width; ++x) to[x] = static_cast<double>(from[x * count + c]);
      }
    }
  }
  ReadSums none;
  if (ApplyFilters(whole, window, none, messages) != 0) return RunEnd::kOutOfMemory;

  params = SizedFor(run, keep.height, keep.width, count);
  if (SameRect(keep, rawRect)) {
    planes = std::move(window);
    return RunEnd::kDone;
  }
  planes = AllocImagePlanes(count, keep.height * keep.width);
  if (!planes) return RunEnd::kOutOfMemory;
  const std::int64_t dy = keep.top - rawRect.top;
  const std::int64_t dx = keep.left - rawRect.left;
  for (int c = 0; c < count; ++c)
    for (std::int64_t line = 0; line < keep.height; ++line)
      std::copy_n(window[c] + (line + dy) * width + dx, keep.width, planes[c] + line * keep.width);
  return RunEnd::kDone;
}

}  // namespace

namespace {

// The sizes a whole run's command line can hold.
std::string SizeRefusal(std::int64_t imageHeight, std::int64_t imageWidth) {
  if (imageHeight > kIntMax || imageWidth > kIntMax)
    return "the image size is more than " + std::to_string(kIntMax) + " lines or columns\n";
  return {};
}

}  // namespace

std::string PieceRunRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run) {
  if (std::string refusal = SizeRefusal(imageHeight, imageWidth); !refusal.empty()) return refusal;
  // No process holds the image whole: only a size past counting is refused for memory.
  return CheckRunSizes(SizedFor(run, imageHeight, imageWidth, channels), 0);
}

std::string PieceSolveRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run,
                              std::span<const double> spectra, int components) {
  if (std::string refusal = SizeRefusal(imageHeight, imageWidth); !refusal.empty()) return refusal;
  UnmixParams params = SizedFor(run, imageHeight, imageWidth, channels);
  params.components = components;
  if (std::string refusal = CheckSolveSizes(params, components, 0); !refusal.empty()) return refusal;
  if (std::string refusal = SpectraRefusal(spectra, channels, components); !refusal.empty()) return refusal;
  if (components > kMaxComponents && components <= kWideLargest) return WideMethodRefusal(run.method, components);
  if (components > kWideLargest)
    return "a run in pieces solves 2 to " + std::to_string(kWideLargest) + " spectra, not " +
           std::to_string(components) + "\n";
  return {};
}

int PieceSampleStep() {
  UnmixParams defaults;
  SetDefaults(defaults);
  return defaults.sampleStep;
}

int BoundedSampleStep(std::int64_t imageHeight, std::int64_t imageWidth, std::int64_t searchPixels) {
  const std::int64_t first = PieceSampleStep();
  const auto gridPixels = [&](std::int64_t step) {
    return ((imageHeight + step - 1) / step) * ((imageWidth + step - 1) / step);
  };
  if (searchPixels <= 0 || imageHeight <= 0 || imageWidth <= 0 || gridPixels(first) <= searchPixels)
    return static_cast<int>(first);
  // The grid shrinks as the step grows, to one pixel at the larger side.
  std::int64_t low = first;
  std::int64_t high = std::max({first, imageHeight, imageWidth});
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    if (gridPixels(middle) <= searchPixels) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return static_cast<int>(std::min<std::int64_t>(high, kIntMax));
}

Rect PieceFilterReach(const UnmixParams& run, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  return FilterReach(run.gaussianSize, run.spectralFilterSize, imageHeight, imageWidth, out);
}

Rect PieceSolveReach(const UnmixParams& run, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  return PieceFilterReach(run, imageHeight, imageWidth, MethodReach(run.method, imageHeight, imageWidth, out));
}

RunEnd FilterPiece(const RawWindow& raw, std::int64_t imageHeight, std::int64_t imageWidth, const UnmixParams& run,
                   const Rect& out, std::vector<double>& values, MessageSink& messages) {
  return Finished(
      [&] {
        PlaneSet planes;
        UnmixParams params;
        const RunEnd loaded = FilteredPlanes(raw, imageHeight, imageWidth, run, out, planes, params, messages);
        if (loaded != RunEnd::kDone) return loaded;
        const int count = raw.channels;
        const std::int64_t pixels = out.height * out.width;
        values.resize(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(count));
        for (std::int64_t p = 0; p < pixels; ++p)
          for (int c = 0; c < count; ++c) values[static_cast<std::size_t>(p * count + c)] = planes[c][p];
        return RunEnd::kDone;
      }(),
      messages);
}

struct PieceGrid::State {
  std::int64_t imageHeight = 0;
  std::int64_t imageWidth = 0;
  int channels = 0;
  UnmixParams run{};
  std::int64_t gridHeight = 0;
  std::int64_t gridWidth = 0;
  bool valid = false;  // sizes a whole run takes
  PlaneSet planes;     // the grid as an image of its own, every pixel a sample
  std::mutex guard;    // over `given`, `count` and `searched`
  std::vector<bool> given;
  std::int64_t count = 0;
  bool searched = false;
};

PieceGrid::PieceGrid(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.imageHeight = imageHeight;
  s.imageWidth = imageWidth;
  s.channels = channels;
  s.run = run;
  s.valid = channels > 0 && imageHeight > 0 && imageWidth > 0 && imageHeight <= kIntMax && imageWidth <= kIntMax;
  if (!s.valid) return;
  const std::int64_t step = run.sampleStep > 0 ? run.sampleStep : PieceSampleStep();
  s.run.sampleStep = static_cast<int>(step);
  s.gridHeight = (imageHeight + step - 1) / step;
  s.gridWidth = (imageWidth + step - 1) / step;
  // Left empty when memory cannot be had; the search says so.
  s.planes = AllocImagePlanes(channels, s.gridHeight * s.gridWidth);
  if (s.planes) s.given.assign(static_cast<std::size_t>(s.gridHeight * s.gridWidth), false);
}

PieceGrid::~PieceGrid() = default;

std::int64_t PieceGrid::GridHeight() const { return state_->gridHeight; }

std::int64_t PieceGrid::GridWidth() const { return state_->gridWidth; }

template <typename T>
RunEnd PieceGrid::Add(std::int64_t top, std::int64_t left, std::int64_t lines, std::int64_t columns, const T* values,
                      std::string& refusal) {
  State& s = *state_;
  if (!s.planes) return RunEnd::kOutOfMemory;
  if (top < 0 || left < 0 || lines < 0 || columns < 0 || top > s.gridHeight - lines || left > s.gridWidth - columns ||
      (values == nullptr && lines * columns > 0)) {
    refusal = "the piece is not inside the sample grid\n";
    return RunEnd::kRefused;
  }
  {
    // Claimed whole or not at all, before any value is written.
    std::lock_guard<std::mutex> lock(s.guard);
    if (s.searched) {
      refusal = "the grid has been searched\n";
      return RunEnd::kRefused;
    }
    for (std::int64_t line = top; line < top + lines; ++line)
      for (std::int64_t x = left; x < left + columns; ++x)
        if (s.given[static_cast<std::size_t>(line * s.gridWidth + x)]) {
          refusal = "the piece gives grid pixels already given\n";
          return RunEnd::kRefused;
        }
    for (std::int64_t line = top; line < top + lines; ++line)
      for (std::int64_t x = left; x < left + columns; ++x)
        s.given[static_cast<std::size_t>(line * s.gridWidth + x)] = true;
    s.count += lines * columns;
  }
  const int channels = s.channels;
  for (std::int64_t line = 0; line < lines; ++line) {
    const T* from = values + line * columns * channels;
    const std::int64_t at = (top + line) * s.gridWidth + left;
    for (int c = 0; c < channels; ++c) {
      double* to = s.planes[c] + at;
      for (std::int64_t x = 0; x < columns; ++x) to[x] = static_cast<double>(from[x * channels + c]);
    }
  }
  return RunEnd::kDone;
}

template RunEnd PieceGrid::Add(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const std::uint16_t*,
                               std::string&);
template RunEnd PieceGrid::Add(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const double*, std::string&);

RunEnd PieceGrid::Search(PieceSearch& result, MessageSink& messages) {
  return Finished(
      [&] {
        State& s = *state_;
        {
          std::lock_guard<std::mutex> lock(s.guard);
          if (!s.valid || s.searched || (s.planes && s.count != s.gridHeight * s.gridWidth)) {
            messages.Print(s.searched ? "the grid has been searched\n" : "the sample grid is not whole\n");
            return RunEnd::kRefused;
          }
          s.searched = true;
        }
        if (const std::string refusal = PieceRunRefusal(s.imageHeight, s.imageWidth, s.channels, s.run);
            !refusal.empty()) {
          messages.Print(refusal);
          return RunEnd::kRefused;
        }
        if (!s.planes) return RunEnd::kOutOfMemory;
        // Released when the search ends, whichever way.
        const PlaneSet planes = std::move(s.planes);
        s.given = std::vector<bool>();
        UnmixParams image = SizedFor(s.run, s.imageHeight, s.imageWidth, s.channels);
        // The same samples in the same scan order as the whole image's grid.
        UnmixParams params = SizedFor(s.run, s.gridHeight, s.gridWidth, s.channels);
        params.sampleStep = 1;
        if (params.components < 2) {
          params.components = EstimatedComponents(params, planes, ReadSums(), messages);
          if (messages.RanOut()) return RunEnd::kOutOfMemory;
        }
        image.components = params.components;
        result.components = params.components;
        SearchTargets targets;
        result.found = FindTargets(params, planes, nullptr, targets, messages) > 0;
        if (!result.found) return RunEnd::kDone;
        // The regions go into the whole image: its sizes, step and margin.
        MapToImage(image.sampleStep, targets);
        PureRegions placed;
        PlaceRegions(image, targets, placed, messages);
        for (int k = 0; k < std::min(params.components, kMaxComponents); ++k) {
          const auto i = static_cast<std::size_t>(k);
          result.regions[i] =
              Rect{placed.y0[i], placed.x0[i], placed.y1[i] - placed.y0[i], placed.x1[i] - placed.x0[i]};
        }
        return RunEnd::kDone;
      }(),
      messages);
}

RunEnd PieceRegionSpectra(std::span<const double* const> patches, const std::array<Rect, kMaxComponents>& regions,
                          int components, int channels, bool order, PieceRegionTable& table, MessageSink& messages) {
  return Finished(
      [&] {
        if (components < 2 || components > kMaxComponents || channels <= 0 ||
            patches.size() != static_cast<std::size_t>(components)) {
          messages.Print("the regions do not match the components\n");
          return RunEnd::kRefused;
        }
        for (int k = 0; k < components; ++k) {
          const Rect& r = regions[static_cast<std::size_t>(k)];
          if (r.height < 0 || r.width < 0 ||
              (patches[static_cast<std::size_t>(k)] == nullptr && r.height * r.width > 0)) {
            messages.Print("the patch of region " + std::to_string(k + 1) + " does not hold its values\n");
            return RunEnd::kRefused;
          }
        }
        // The regions' pixels one below the other in a small image of their own,
        // each region where its pixels went: the engine's own spectra and
        // ordering then read exactly them.
        std::int64_t width = 1;
        std::int64_t height = 0;
        for (int k = 0; k < components; ++k) {
          width = std::max(width, regions[static_cast<std::size_t>(k)].width);
          height += regions[static_cast<std::size_t>(k)].height;
        }
        UnmixParams defaults;
        SetDefaults(defaults);
        UnmixParams params = SizedFor(defaults, std::max<std::int64_t>(height, 1), width, channels);
        params.components = components;
        PlaneSet planes = AllocPlaneSet(channels, static_cast<std::int64_t>(params.height) * width);
        PlaneSet spectra = AllocPlaneSet(channels, components);
        // The ordering moves planes of the image's size.
        PlaneSet sources = AllocPlaneSet(components, static_cast<std::int64_t>(params.height) * width);
        if (!planes || !spectra || !sources) return RunEnd::kOutOfMemory;
        PureRegions placed;
        std::int64_t top = 0;
        for (int k = 0; k < components; ++k) {
          const auto i = static_cast<std::size_t>(k);
          const Rect& r = regions[i];
          for (std::int64_t line = 0; line < r.height; ++line)
            for (std::int64_t x = 0; x < r.width; ++x)
              for (int c = 0; c < channels; ++c)
                planes[c][(top + line) * width + x] = patches[i][(line * r.width + x) * channels + c];
          placed.y0[i] = static_cast<int>(top);
          placed.y1[i] = static_cast<int>(top + r.height);
          placed.x0[i] = 0;
          placed.x1[i] = static_cast<int>(r.width);
          top += r.height;
          sources[k][0] = static_cast<double>(k);
        }
        const auto tableOf = [&] {
          std::vector<double> values(static_cast<std::size_t>(channels) * static_cast<std::size_t>(components));
          for (int c = 0; c < channels; ++c)
            for (int k = 0; k < components; ++k) values[static_cast<std::size_t>(c * components + k)] = spectra[c][k];
          return values;
        };
        (void)ComputeRegionSpectra(params, placed, planes, spectra, messages);
        table.searchOrder = tableOf();
        // A plane per component holding its own number follows the ordering's
        // permutation.
        if (order) (void)OrderComponentsByPeak(params, placed, planes, spectra, sources, messages);
        table.spectra = tableOf();
        for (int k = 0; k < components; ++k)
          table.source[static_cast<std::size_t>(k)] = static_cast<int>(sources[k][0]);
        return RunEnd::kDone;
      }(),
      messages);
}

RunEnd SolvePiece(const RawWindow& raw, std::int64_t imageHeight, std::int64_t imageWidth, const UnmixParams& run,
                  std::span<const double> spectra, int components, const Rect& out, bool toOutput,
                  std::vector<double>& values, std::vector<std::uint16_t>& output, int& status, MessageSink& messages) {
  return Finished(
      [&] {
        // Five to eight spectra only as the library's solve takes them: doubles, by least squares or NNLS.
        const bool wide = components > kMaxComponents;
        if (components < 2 || components > (toOutput ? kMaxComponents : kWideLargest) || raw.channels <= 0 ||
            spectra.size() != static_cast<std::size_t>(raw.channels) * static_cast<std::size_t>(components)) {
          messages.Print("the spectra do not match the channels and components\n");
          return RunEnd::kRefused;
        }
        std::string refusal = toOutput ? "" : SpectraRefusal(spectra, raw.channels, components);
        if (refusal.empty() && wide) refusal = WideMethodRefusal(run.method, components);
        if (!refusal.empty()) {
          messages.Print(refusal);
          return RunEnd::kRefused;
        }
        const Rect window = MethodReach(run.method, imageHeight, imageWidth, out);
        PlaneSet planes;
        UnmixParams params;
        const RunEnd loaded = FilteredPlanes(raw, imageHeight, imageWidth, run, window, planes, params, messages);
        if (loaded != RunEnd::kDone) return loaded;
        params.components = components;
        const int count = raw.channels;
        if (wide) {
          // As the whole solve does: each pixel on its own, the spectra at a
          // peak of 1 and the abundances scaled back.
          const std::vector<double> peaks = SpectrumPeaks(spectra, components);
          const auto columns = static_cast<std::size_t>(components);
          std::vector<double> scaled(spectra.begin(), spectra.end());
          for (std::size_t at = 0; at < scaled.size(); ++at) scaled[at] /= peaks[at % columns];
          std::vector<double> solved;
          SolveWide(planes, count, window.height * window.width, scaled, components, run.method, solved);
          status = 0;
          values.resize(static_cast<std::size_t>(out.height * out.width) * columns);
          std::size_t at = 0;
          for (std::int64_t line = 0; line < out.height; ++line)
            for (std::int64_t x = 0; x < out.width; ++x) {
              const std::int64_t p = (line + out.top - window.top) * window.width + x + out.left - window.left;
              for (std::size_t k = 0; k < columns; ++k, ++at)
                values[at] = solved[static_cast<std::size_t>(p) * columns + k] / peaks[k];
            }
          return RunEnd::kDone;
        }
        PlaneSet table = AllocPlaneSet(count, components);
        PlaneSet abundances = AllocImagePlanes(components, window.height * window.width);
        if (!table || !abundances) return RunEnd::kOutOfMemory;
        // As the whole solve does: each known spectrum at a peak of 1, its
        // abundances scaled back (no bit changes for spectra already at 1).
        // The whole run's own spectra are at 1 already and go as they are.
        std::vector<double> peaks(static_cast<std::size_t>(components), 1.0);
        if (!toOutput) peaks = SpectrumPeaks(spectra, components);
        for (int c = 0; c < count; ++c)
          for (int k = 0; k < components; ++k)
            table[c][k] = spectra[static_cast<std::size_t>(c * components + k)] / peaks[static_cast<std::size_t>(k)];
        status = SolveWithMethod(params, planes, table, abundances, messages) < 0 ? -1 : 0;
        if (messages.RanOut()) return RunEnd::kOutOfMemory;

        const std::int64_t dy = out.top - window.top;
        const std::int64_t dx = out.left - window.left;
        const std::size_t size =
            static_cast<std::size_t>(out.height * out.width) * static_cast<std::size_t>(components);
        if (toOutput) {
          output.resize(size);
        } else {
          values.resize(size);
        }
        std::size_t at = 0;
        for (std::int64_t line = 0; line < out.height; ++line) {
          for (std::int64_t x = 0; x < out.width; ++x) {
            const std::int64_t p = (line + dy) * window.width + x + dx;
            for (int k = 0; k < components; ++k, ++at) {
              if (toOutput) {
                output[at] = ToOutputValue(abundances[k][p]);
              } else {
                values[at] = abundances[k][p] / peaks[static_cast<std::size_t>(k)];
              }
            }
          }
        }
        return RunEnd::kDone;
      }(),
      messages);
}

}  // namespace unmix
