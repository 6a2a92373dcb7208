#include "tolvaran/chunked.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/guarded_run.h"
#include "unmix/core/rect.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_in_pieces.h"

namespace tolvaran::chunked {
namespace {

using unmix::UnmixParams;

// The record of the options; the engine sets the sizes of what each step
// works on.
UnmixParams RunOf(const Options& options) {
  UnmixParams run;
  FillParams(options, 0, 0, 0, run);
  return run;
}

unmix::Rect ToEngine(const Rect& r) { return {r.top, r.left, r.height, r.width}; }

Rect FromEngine(const unmix::Rect& r) { return {r.top, r.left, r.height, r.width}; }

unmix::RawWindow WindowOf(const CubeView& raw, const Rect& rawRect, bool planes = false) {
  return {raw.values, raw.height, raw.width, raw.channels, ToEngine(rawRect), planes};
}

}  // namespace

Rect FilterReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  return FromEngine(unmix::PieceFilterReach(RunOf(options), imageHeight, imageWidth, ToEngine(out)));
}

Rect SolveReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out) {
  return FromEngine(unmix::PieceSolveReach(RunOf(options), imageHeight, imageWidth, ToEngine(out)));
}

int SampleStep() { return unmix::PieceSampleStep(); }

std::string RunRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options) {
  return unmix::PieceRunRefusal(imageHeight, imageWidth, channels, RunOf(options));
}

std::string SolveRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options,
                         const std::vector<double>& spectra, int components) {
  Options asked = options;
  asked.components = components;
  return unmix::PieceSolveRefusal(imageHeight, imageWidth, channels, RunOf(asked), spectra, components);
}

Piece Filtered(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
               const Options& options, const Rect& out) {
  Piece piece;
  piece.outcome = Guarded(piece.messages, piece.status, [&](unmix::MessageSink& sink) {
    return OutcomeOf(unmix::FilterPiece(WindowOf(raw, rawRect), imageHeight, imageWidth, RunOf(options), ToEngine(out),
                                        piece.values, sink));
  });
  return piece;
}

struct GridBuilder::State {
  State(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options)
      : grid(imageHeight, imageWidth, channels, GridRunOf(options, imageHeight, imageWidth)) {}
  // The run's record with the step of its (bounded) sample grid.
  static UnmixParams GridRunOf(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth) {
    UnmixParams run = RunOf(options);
    run.sampleStep = SearchStep(imageHeight, imageWidth, options.searchPixels);
    return run;
  }
  unmix::PieceGrid grid;
};

GridBuilder::GridBuilder(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options)
    : state_(std::make_unique<State>(imageHeight, imageWidth, channels, options)) {}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
GridBuilder::~GridBuilder() = default;

std::int64_t GridBuilder::GridHeight() const { return state_->grid.GridHeight(); }

std::int64_t GridBuilder::GridWidth() const { return state_->grid.GridWidth(); }

Outcome GridBuilder::Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
                         const std::uint16_t* values, std::string& messages) {
  return OutcomeOf(state_->grid.Add(gridTop, gridLeft, lines, columns, values, messages));
}

Outcome GridBuilder::Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
                         const double* values, std::string& messages) {
  return OutcomeOf(state_->grid.Add(gridTop, gridLeft, lines, columns, values, messages));
}

GridSearch GridBuilder::Search() {
  GridSearch result;
  result.outcome = Guarded(result.messages, result.status, [&](unmix::MessageSink& sink) {
    unmix::PieceSearch found;
    const Outcome outcome = OutcomeOf(state_->grid.Search(found, sink));
    result.components = found.components;
    result.status = found.found ? 0 : -1;
    for (std::size_t k = 0; k < result.regions.size() && found.found; ++k)
      result.regions[k] = FromEngine(found.regions[k]);
    return outcome;
  });
  return result;
}

RegionTable RegionSpectra(const std::vector<const double*>& patches, const std::array<Rect, 4>& regions, int components,
                          int channels, bool order) {
  RegionTable table;
  int status = 0;
  table.outcome = Guarded(table.messages, status, [&](unmix::MessageSink& sink) {
    std::array<unmix::Rect, unmix::kMaxComponents> places{};
    for (std::size_t k = 0; k < places.size(); ++k) places[k] = ToEngine(regions[k]);
    unmix::PieceRegionTable found;
    const Outcome outcome =
        OutcomeOf(unmix::PieceRegionSpectra(patches, places, components, channels, order, found, sink));
    table.searchOrder = std::move(found.searchOrder);
    table.spectra = std::move(found.spectra);
    table.source = found.source;
    return outcome;
  });
  return table;
}

namespace {

Piece SolveWindow(const unmix::RawWindow& window, std::int64_t imageHeight, std::int64_t imageWidth,
                  const Options& options, const std::vector<double>& spectra, int components, const Rect& out,
                  bool toOutput) {
  Piece piece;
  piece.outcome = Guarded(piece.messages, piece.status, [&](unmix::MessageSink& sink) {
    return OutcomeOf(unmix::SolvePiece(window, imageHeight, imageWidth, RunOf(options), spectra, components,
                                       ToEngine(out), toOutput, piece.values, piece.output, piece.status, sink));
  });
  return piece;
}

}  // namespace

Piece Solve(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
            const Options& options, const std::vector<double>& spectra, int components, const Rect& out,
            bool toOutput) {
  return SolveWindow(WindowOf(raw, rawRect), imageHeight, imageWidth, options, spectra, components, out, toOutput);
}

Piece SolvePlanes(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
                  const Options& options, const std::vector<double>& spectra, int components, const Rect& out,
                  bool toOutput) {
  return SolveWindow(WindowOf(raw, rawRect, true), imageHeight, imageWidth, options, spectra, components, out,
                     toOutput);
}

}  // namespace tolvaran::chunked
