#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "unmix/core/messages.h"
#include "unmix/core/rect.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_end.h"

namespace unmix {

// A run in pieces: the same bits as a whole run, put together from what each
// step reads. The filters and the methods read a pixel's neighbourhood, so a
// piece is computed from a larger window of the image, its reach; the search
// reads only the sample grid's pixels and, once it has placed the regions,
// those regions' pixels.
//
// `run` is the record the command line would leave for the run's options;
// its sizes are not read: each step sets those of what it works on. Every
// line of a step goes to its `messages`; a refusal prints its line and ends
// the step kRefused.

// A window of the image's raw values: height x width x channels, channel
// fastest (or, when `planes`, channels x height x width, as chunked stores
// often hold them), which must be the sizes of `rect`, the window's place.
struct RawWindow {
  const std::uint16_t* values = nullptr;
  std::int64_t height = 0;
  std::int64_t width = 0;
  int channels = 0;
  Rect rect;
  bool planes = false;
};

// The grid step of the search's samples, in lines and columns.
int PieceSampleStep();

// The smallest step from PieceSampleStep() up whose grid over an image of
// these sizes holds at most `searchPixels` pixels (any step when that is 0 or
// less): the bounded search's samples, chosen from the sizes alone.
int BoundedSampleStep(std::int64_t imageHeight, std::int64_t imageWidth, std::int64_t searchPixels);

// Why a whole run on an image of these sizes with `run`'s options would be
// refused before any work, in its words (the grey scale, too few channels for
// the bands, sizes past counting; not the memory of one process, which no
// piece needs), or empty when it would run. PieceGrid::Search refuses the
// same; a caller asks before it reads any piece.
std::string PieceRunRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run);

// The same for a solve of the known `spectra` (channels x K, row by row), with
// the whole solve's words for spectra it refuses; a run in pieces solves 2 to
// kWideLargest spectra, above kMaxComponents as the whole solve does.
std::string PieceSolveRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run,
                              std::span<const double> spectra, int components);

// The window of the image the filters of `run` read to give the pixels of
// `out` (see FilterReach).
Rect PieceFilterReach(const UnmixParams& run, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out);

// The window the method of `run` reads to give the abundances of `out` (see
// MethodReach), then the filters' reach around that.
Rect PieceSolveReach(const UnmixParams& run, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out);

// The filtered values of `out` (lines, columns, channels, channel fastest)
// into `values`, from `raw`, which holds at least PieceFilterReach(out).
RunEnd FilterPiece(const RawWindow& raw, std::int64_t imageHeight, std::int64_t imageWidth, const UnmixParams& run,
                   const Rect& out, std::vector<double>& values, MessageSink& messages);

// What the search of a run in pieces leaves: the component count and, per
// component in the search's order, its region in the image. `found` is false
// when the search placed no region.
struct PieceSearch {
  int components = 0;
  bool found = false;
  std::array<Rect, kMaxComponents> regions{};
};

// The sample grid's filtered values put together piece by piece, in any
// order and from several threads at once, straight into the planes the
// search reads; then the search on them, the estimate first when
// run.components is below 2. Grid pixel (line, column) is image pixel
// (line * run.sampleStep, column * run.sampleStep).
class PieceGrid {
 public:
  PieceGrid(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const UnmixParams& run);
  PieceGrid(const PieceGrid&) = delete;
  PieceGrid& operator=(const PieceGrid&) = delete;
  ~PieceGrid();

  std::int64_t GridHeight() const;
  std::int64_t GridWidth() const;

  // Grid lines [top, top + lines) and columns [left, left + columns): `values`
  // holds lines x columns x channels of them. Refused (the reason in
  // `refusal`) when the piece leaves the grid, gives grid pixels already
  // given or comes after the search, with nothing written; kOutOfMemory when
  // the grid's planes could not be had. T is std::uint16_t or double.
  template <typename T>
  RunEnd Add(std::int64_t top, std::int64_t left, std::int64_t lines, std::int64_t columns, const T* values,
             std::string& refusal);

  // The search, once every grid pixel has come (refused before); the planes
  // are released after it, and a second call is refused.
  RunEnd Search(PieceSearch& result, MessageSink& messages);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The spectra of the search's regions, from each region's filtered values
// (`patches[k]`: regions[k]'s lines x columns x channels). `searchOrder` is
// the table before the ordering by peak (channels x K, row by row), the one
// the methods solve with; when `order` (the method did not fail), `spectra`
// is the table after it and `source[i]` the search-order component that came
// to place i, else both keep the search's order.
struct PieceRegionTable {
  std::vector<double> searchOrder;
  std::vector<double> spectra;
  std::array<int, kMaxComponents> source{};
};
RunEnd PieceRegionSpectra(std::span<const double* const> patches, const std::array<Rect, kMaxComponents>& regions,
                          int components, int channels, bool order, PieceRegionTable& table, MessageSink& messages);

// The abundances of `out` for the K spectra (channels x K, row by row) by
// run.method, from `raw`, which holds at least PieceSolveReach(out): each
// pixel as a whole run solves it, into `values` (out's lines x columns x K),
// or into `output` as the output file's values when `toOutput`. `status` is
// the method's result on the window, a whole run's own when the window ends
// at the image's last pixel. Above kMaxComponents spectra (into `values`
// only) each pixel is solved as the whole solve solves it (SolveWide).
RunEnd SolvePiece(const RawWindow& raw, std::int64_t imageHeight, std::int64_t imageWidth, const UnmixParams& run,
                  std::span<const double> spectra, int components, const Rect& out, bool toOutput,
                  std::vector<double>& values, std::vector<std::uint16_t>& output, int& status, MessageSink& messages);

extern template RunEnd PieceGrid::Add(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const std::uint16_t*,
                                      std::string&);
extern template RunEnd PieceGrid::Add(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const double*,
                                      std::string&);

}  // namespace unmix
