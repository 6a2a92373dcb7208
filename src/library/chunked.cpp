#include "tolvaran/chunked.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "library/guarded_run.h"
#include "platform/console.h"
#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_sizes.h"
#include "unmix/engine/run_stages.h"
#include "unmix/engine/spectra_check.h"
#include "unmix/io/cube_files.h"
#include "unmix/search/search_four.h"
#include "unmix/search/search_frame.h"
#include "unmix/search/search_three.h"
#include "unmix/search/search_two.h"
#include "unmix/solvers/abundance_stage.h"
#include "unmix/solvers/least_squares.h"
#include "unmix/solvers/non_negative.h"
#include "unmix/solvers/real_time.h"
#include "unmix/solvers/region_spectra.h"
#include "unmix/solvers/weighted.h"

namespace tolvaran::chunked {
namespace {

using unmix::PlaneSet;
using unmix::PrintMessage;
using unmix::UnmixParams;

// The record a run on an image of these sizes starts from. Sizes beyond an
// int cannot reach here: no whole run takes them, so neither does a piece.
UnmixParams ParamsFor(const Options& options, std::int64_t height, std::int64_t width, int channels) {
  UnmixParams params;
  FillParams(options, height, width, channels, params);
  return params;
}

// The sizes a whole run's command line can hold.
std::string SizeRefusal(std::int64_t imageHeight, std::int64_t imageWidth) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  if (imageHeight > kIntMax || imageWidth > kIntMax)
    return "the image size is more than " + std::to_string(kIntMax) + " lines or columns\n";
  return {};
}

// A reach far past any image is held there, not overflowed.
std::int64_t FilterRadius(const Options& options) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::int64_t radius = 0;
  // One more than the kernel's truncated radius: a wider window changes nothing.
  if (options.gaussian > 0.0)
    radius += options.gaussian < 1e12 ? static_cast<std::int64_t>(3.0 * options.gaussian) + 1 : kFar;
  if (options.spectralFilter > 2) radius += options.spectralFilter / 2;
  return radius;
}

Rect Grow(const Rect& r, std::int64_t above, std::int64_t before, std::int64_t below, std::int64_t after,
          std::int64_t imageHeight, std::int64_t imageWidth) {
  const std::int64_t top = std::max<std::int64_t>(0, r.top - above);
  const std::int64_t left = std::max<std::int64_t>(0, r.left - before);
  const std::int64_t bottom = std::min(imageHeight, r.top + r.height + below);
  const std::int64_t right = std::min(imageWidth, r.left + r.width + after);
  return {top, left, std::max<std::int64_t>(0, bottom - top), std::max<std::int64_t>(0, right - left)};
}

// The real-time method's blocks start at multiples of the block size and
// stop one block short of the image's end; a window from a block start that
// ends past its last needed block's end, or at the image's end, visits the
// same blocks as the whole image over `out`.
void BlockSpan(std::int64_t first, std::int64_t count, std::int64_t size, std::int64_t block, std::int64_t& begin,
               std::int64_t& end) {
  begin = first / block * block;
  const std::int64_t lastStart = (first + count - 1) / block * block;
  end = std::min(size, lastStart + block + 1);
}

Rect MethodWindow(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  switch (options.method) {
    case 0: {
      UnmixParams defaults;
      unmix::SetDefaults(defaults);
      Rect window;
      std::int64_t end = 0;
      BlockSpan(out.top, out.height, imageHeight, defaults.blockSize, window.top, end);
      window.height = end - window.top;
      BlockSpan(out.left, out.width, imageWidth, defaults.blockSize, window.left, end);
      window.width = end - window.left;
      return window;
    }
    // The weights take the 3 x 3 neighbourhood inside the image and the edge
    // rule on its first line and column and its last two; a window whose own
    // edges lie outside `out` or on the image's gives out's pixels theirs.
    case 3: return Grow(out, 1, 1, 2, 2, imageHeight, imageWidth);
    default: return out;
  }
}

bool Inside(const Rect& inner, const Rect& outer) {
  return inner.top >= outer.top && inner.left >= outer.left && inner.top + inner.height <= outer.top + outer.height &&
         inner.left + inner.width <= outer.left + outer.width;
}

// The raw window in planes, filtered, then only `keep` of it (inside the
// window) in `planes`, with `params` for `keep`'s sizes. kDone, or how it
// ended (a refusal printed its line).
Outcome FilteredPlanes(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
                       const Options& options, const Rect& keep, PlaneSet& planes, UnmixParams& params) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  const Rect expected = FilterReach(options, imageHeight, imageWidth, keep);
  if (raw.values == nullptr || raw.height != rawRect.height || raw.width != rawRect.width || raw.channels <= 0 ||
      imageHeight > kIntMax || imageWidth > kIntMax || !Inside(expected, rawRect) ||
      !Inside(rawRect, Rect{0, 0, imageHeight, imageWidth})) {
    PrintMessage("the window does not hold what the piece needs\n");
    return Outcome::kRefused;
  }
  const int count = raw.channels;
  UnmixParams whole = ParamsFor(options, rawRect.height, rawRect.width, count);
  const std::int64_t width = rawRect.width;
  PlaneSet window = unmix::AllocImagePlanes(count, width * rawRect.height);
  if (!window) return Outcome::kOutOfMemory;
  for (std::int64_t line = 0; line < rawRect.height; ++line) {
    const std::uint16_t* from = raw.values + line * width * count;
    for (int c = 0; c < count; ++c) {
      double* to = window[c] + line * width;
      for (std::int64_t x = 0; x < width; ++x) to[x] = static_cast<double>(from[x * count + c]);
    }
  }
  unmix::ReadSums none;
  if (unmix::ApplyFilters(whole, window, none) != 0) return Outcome::kOutOfMemory;

  params = ParamsFor(options, keep.height, keep.width, count);
  if (keep.top == rawRect.top && keep.left == rawRect.left && keep.height == rawRect.height &&
      keep.width == rawRect.width) {
    planes = std::move(window);
    return Outcome::kDone;
  }
  planes = unmix::AllocImagePlanes(count, keep.height * keep.width);
  if (!planes) return Outcome::kOutOfMemory;
  const std::int64_t dy = keep.top - rawRect.top;
  const std::int64_t dx = keep.left - rawRect.left;
  for (int c = 0; c < count; ++c)
    for (std::int64_t line = 0; line < keep.height; ++line)
      std::copy_n(window[c] + (line + dy) * width + dx, keep.width, planes[c] + line * keep.width);
  return Outcome::kDone;
}

// The method of params.method alone, into `abundances`. 1, or the method's
// negative result.
int SolveByMethod(UnmixParams& params, const PlaneSet& channels, PlaneSet& spectra, PlaneSet& abundances) {
  switch (params.method) {
    case 0: return unmix::UnmixRealTime(params, channels, spectra, abundances);
    case 1: return unmix::UnmixLeastSquares(params, channels, spectra, abundances);
    case 2: return unmix::UnmixNonNegative(params, channels, spectra, abundances);
    case 3: return unmix::UnmixWeighted(params, channels, spectra, abundances);
    default: return 1;  // no method: zeros
  }
}

}  // namespace

Rect FilterReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  const std::int64_t radius = FilterRadius(options);
  return Grow(out, radius, radius, radius, radius, imageHeight, imageWidth);
}

Rect SolveReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  return FilterReach(options, imageHeight, imageWidth, MethodWindow(options, imageHeight, imageWidth, out));
}

std::string RunRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options) {
  UnmixParams params;
  if (std::string refusal = SizeRefusal(imageHeight, imageWidth); !refusal.empty()) return refusal;
  FillParams(options, imageHeight, imageWidth, channels, params);
  // No process holds the image whole: only a size past counting is refused for memory.
  return unmix::CheckRunSizes(params, 0);
}

std::string SolveRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options,
                         const std::vector<double>& spectra, int components) {
  if (std::string refusal = SizeRefusal(imageHeight, imageWidth); !refusal.empty()) return refusal;
  Options asked = options;
  asked.components = components;
  UnmixParams params;
  FillParams(asked, imageHeight, imageWidth, channels, params);
  if (std::string refusal = unmix::CheckSolveSizes(params, components, 0); !refusal.empty()) return refusal;
  return unmix::SpectraRefusal(spectra, channels, components);
}

int SampleStep() {
  UnmixParams defaults;
  unmix::SetDefaults(defaults);
  return defaults.sampleStep;
}

Piece Filtered(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
               const Options& options, const Rect& out) {
  Piece piece;
  piece.outcome = Guarded(piece.messages, piece.status, [&] {
    PlaneSet planes;
    UnmixParams params;
    const Outcome loaded = FilteredPlanes(raw, rawRect, imageHeight, imageWidth, options, out, planes, params);
    if (loaded != Outcome::kDone) return loaded;
    const int count = raw.channels;
    const std::int64_t pixels = out.height * out.width;
    piece.values.resize(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(count));
    for (std::int64_t p = 0; p < pixels; ++p)
      for (int c = 0; c < count; ++c) piece.values[static_cast<std::size_t>(p * count + c)] = planes[c][p];
    return Outcome::kDone;
  });
  return piece;
}

struct GridBuilder::State {
  std::int64_t imageHeight = 0;
  std::int64_t imageWidth = 0;
  int channels = 0;
  Options options;
  std::int64_t gridHeight = 0;
  std::int64_t gridWidth = 0;
  bool valid = false;  // sizes a whole run takes
  PlaneSet planes;     // the grid as an image of its own, every pixel a sample
  std::mutex guard;    // over `given`, `count` and `searched`
  std::vector<bool> given;
  std::int64_t count = 0;
  bool searched = false;
};

GridBuilder::GridBuilder(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options)
    : state_(std::make_unique<State>()) {
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  State& s = *state_;
  s.imageHeight = imageHeight;
  s.imageWidth = imageWidth;
  s.channels = channels;
  s.options = options;
  s.valid = channels > 0 && imageHeight > 0 && imageWidth > 0 && imageHeight <= kIntMax && imageWidth <= kIntMax;
  if (!s.valid) return;
  const std::int64_t step = SampleStep();
  s.gridHeight = (imageHeight + step - 1) / step;
  s.gridWidth = (imageWidth + step - 1) / step;
  // Left empty when memory cannot be had; the search says so.
  s.planes = unmix::AllocImagePlanes(channels, s.gridHeight * s.gridWidth);
  if (s.planes) s.given.assign(static_cast<std::size_t>(s.gridHeight * s.gridWidth), false);
}

GridBuilder::~GridBuilder() = default;

std::int64_t GridBuilder::GridHeight() const { return state_->gridHeight; }

std::int64_t GridBuilder::GridWidth() const { return state_->gridWidth; }

template <typename T>
Outcome GridBuilder::AddPiece(std::int64_t top, std::int64_t left, std::int64_t lines, std::int64_t columns,
                              const T* values, std::string& messages) {
  State& s = *state_;
  if (!s.planes) return Outcome::kOutOfMemory;
  if (top < 0 || left < 0 || lines < 0 || columns < 0 || top > s.gridHeight - lines || left > s.gridWidth - columns ||
      (values == nullptr && lines * columns > 0)) {
    messages = "the piece is not inside the sample grid\n";
    return Outcome::kRefused;
  }
  {
    // Claimed whole or not at all, before any value is written.
    std::lock_guard<std::mutex> lock(s.guard);
    if (s.searched) {
      messages = "the grid has been searched\n";
      return Outcome::kRefused;
    }
    for (std::int64_t line = top; line < top + lines; ++line)
      for (std::int64_t x = left; x < left + columns; ++x)
        if (s.given[static_cast<std::size_t>(line * s.gridWidth + x)]) {
          messages = "the piece gives grid pixels already given\n";
          return Outcome::kRefused;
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
  return Outcome::kDone;
}

Outcome GridBuilder::Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
                         const std::uint16_t* values, std::string& messages) {
  return AddPiece(gridTop, gridLeft, lines, columns, values, messages);
}

Outcome GridBuilder::Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
                         const double* values, std::string& messages) {
  return AddPiece(gridTop, gridLeft, lines, columns, values, messages);
}

GridSearch GridBuilder::Search() {
  State& s = *state_;
  GridSearch result;
  result.outcome = Guarded(result.messages, result.status, [&] {
    {
      std::lock_guard<std::mutex> lock(s.guard);
      if (!s.valid || s.searched || (s.planes && s.count != s.gridHeight * s.gridWidth)) {
        PrintMessage(s.searched ? "the grid has been searched\n" : "the sample grid is not whole\n");
        return Outcome::kRefused;
      }
      s.searched = true;
    }
    if (const std::string refusal = RunRefusal(s.imageHeight, s.imageWidth, s.channels, s.options); !refusal.empty()) {
      PrintMessage(refusal);
      return Outcome::kRefused;
    }
    if (!s.planes) return Outcome::kOutOfMemory;
    // Released when the search ends, whichever way.
    const PlaneSet planes = std::move(s.planes);
    s.given = std::vector<bool>();
    UnmixParams image = ParamsFor(s.options, s.imageHeight, s.imageWidth, s.channels);
    // The same samples in the same scan order as the whole image's grid.
    UnmixParams params = ParamsFor(s.options, s.gridHeight, s.gridWidth, s.channels);
    params.sampleStep = 1;
    if (params.components < 2) {
      params.components = unmix::EstimatedComponents(params, planes, unmix::ReadSums());
      if (unmix::MemoryRanOut()) return Outcome::kOutOfMemory;
    }
    image.components = params.components;
    result.components = params.components;
    int found = -1;
    {
      unmix::ScopedGridSearch regionsInImage(image);
      PlaneSet noSpectra;
      PlaneSet noAbundances;
      switch (params.components) {
        case 2: found = unmix::SearchTwoComponents(params, planes, noSpectra, noAbundances); break;
        case 3: found = unmix::SearchThreeComponents(params, planes, noSpectra, noAbundances); break;
        case 4: found = unmix::SearchFourComponents(params, planes, noSpectra, noAbundances); break;
        default: break;  // no search: the tables stay zero
      }
    }
    result.status = found < 0 ? -1 : 0;
    for (int k = 0; k < std::min(params.components, unmix::kMaxComponents) && found >= 0; ++k) {
      const auto i = static_cast<std::size_t>(k);
      result.regions[i] = Rect{image.regionY0[i], image.regionX0[i], image.regionY1[i] - image.regionY0[i],
                               image.regionX1[i] - image.regionX0[i]};
    }
    return Outcome::kDone;
  });
  return result;
}

RegionTable RegionSpectra(const std::vector<const double*>& patches, const std::array<Rect, 4>& regions, int components,
                          int channels, bool order) {
  RegionTable table;
  int status = 0;
  table.outcome = Guarded(table.messages, status, [&] {
    if (components < 2 || components > unmix::kMaxComponents || channels <= 0 ||
        patches.size() != static_cast<std::size_t>(components)) {
      PrintMessage("the regions do not match the components\n");
      return Outcome::kRefused;
    }
    for (int k = 0; k < components; ++k) {
      const Rect& r = regions[static_cast<std::size_t>(k)];
      if (r.height < 0 || r.width < 0 || (patches[static_cast<std::size_t>(k)] == nullptr && r.height * r.width > 0)) {
        PrintMessage("the patch of region " + std::to_string(k + 1) + " does not hold its values\n");
        return Outcome::kRefused;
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
    UnmixParams params = ParamsFor(Options{}, std::max<std::int64_t>(height, 1), width, channels);
    params.components = components;
    PlaneSet planes = unmix::AllocPlaneSet(channels, static_cast<std::int64_t>(params.height) * width);
    PlaneSet spectra = unmix::AllocPlaneSet(channels, components);
    // The ordering moves planes of the image's size.
    PlaneSet sources = unmix::AllocPlaneSet(components, static_cast<std::int64_t>(params.height) * width);
    if (!planes || !spectra || !sources) return Outcome::kOutOfMemory;
    std::int64_t top = 0;
    for (int k = 0; k < components; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const Rect& r = regions[i];
      for (std::int64_t line = 0; line < r.height; ++line)
        for (std::int64_t x = 0; x < r.width; ++x)
          for (int c = 0; c < channels; ++c)
            planes[c][(top + line) * width + x] = patches[i][(line * r.width + x) * channels + c];
      params.regionY0[i] = static_cast<int>(top);
      params.regionY1[i] = static_cast<int>(top + r.height);
      params.regionX0[i] = 0;
      params.regionX1[i] = static_cast<int>(r.width);
      top += r.height;
      sources[k][0] = static_cast<double>(k);
    }
    const auto tableOf = [&] {
      std::vector<double> values(static_cast<std::size_t>(channels) * static_cast<std::size_t>(components));
      for (int c = 0; c < channels; ++c)
        for (int k = 0; k < components; ++k) values[static_cast<std::size_t>(c * components + k)] = spectra[c][k];
      return values;
    };
    (void)unmix::ComputeRegionSpectra(params, planes, spectra);
    table.searchOrder = tableOf();
    // A plane per component holding its own number follows the ordering's
    // permutation.
    if (order) (void)unmix::OrderComponentsByPeak(params, planes, spectra, sources);
    table.spectra = tableOf();
    for (int k = 0; k < components; ++k) table.source[static_cast<std::size_t>(k)] = static_cast<int>(sources[k][0]);
    return Outcome::kDone;
  });
  return table;
}

Piece Solve(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
            const Options& options, const std::vector<double>& spectra, int components, const Rect& out,
            bool toOutput) {
  Piece piece;
  piece.outcome = Guarded(piece.messages, piece.status, [&] {
    if (components < 2 || components > unmix::kMaxComponents || raw.channels <= 0 ||
        spectra.size() != static_cast<std::size_t>(raw.channels) * static_cast<std::size_t>(components)) {
      PrintMessage("the spectra do not match the channels and components\n");
      return Outcome::kRefused;
    }
    const Rect window = MethodWindow(options, imageHeight, imageWidth, out);
    PlaneSet planes;
    UnmixParams params;
    const Outcome loaded = FilteredPlanes(raw, rawRect, imageHeight, imageWidth, options, window, planes, params);
    if (loaded != Outcome::kDone) return loaded;
    params.components = components;
    const int count = raw.channels;
    PlaneSet table = unmix::AllocPlaneSet(count, components);
    PlaneSet abundances = unmix::AllocImagePlanes(components, window.height * window.width);
    if (!table || !abundances) return Outcome::kOutOfMemory;
    for (int c = 0; c < count; ++c)
      for (int k = 0; k < components; ++k) table[c][k] = spectra[static_cast<std::size_t>(c * components + k)];
    piece.status = SolveByMethod(params, planes, table, abundances) < 0 ? -1 : 0;
    if (unmix::MemoryRanOut()) return Outcome::kOutOfMemory;

    const std::int64_t dy = out.top - window.top;
    const std::int64_t dx = out.left - window.left;
    const std::size_t size = static_cast<std::size_t>(out.height * out.width) * static_cast<std::size_t>(components);
    if (toOutput) {
      piece.output.resize(size);
    } else {
      piece.values.resize(size);
    }
    std::size_t at = 0;
    for (std::int64_t line = 0; line < out.height; ++line) {
      for (std::int64_t x = 0; x < out.width; ++x) {
        const std::int64_t p = (line + dy) * window.width + x + dx;
        for (int k = 0; k < components; ++k, ++at) {
          if (toOutput) {
            piece.output[at] = unmix::ToOutputValue(abundances[k][p]);
          } else {
            piece.values[at] = abundances[k][p];
          }
        }
      }
    }
    return Outcome::kDone;
  });
  return piece;
}

}  // namespace tolvaran::chunked
