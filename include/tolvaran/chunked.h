#pragma once

// A run in pieces, for cubes that no one process holds whole (a cluster over
// chunked storage): the same bits as a whole run, put together from what each
// step reads. The filters and the methods read a pixel's neighbourhood, so a
// piece is computed from a larger window of the image, its reach; the search
// reads only the sample grid's pixels and, once it has placed the regions,
// those regions' pixels. Every call collects its messages as the whole runs
// of tolvaran.h do, and runs side by side with them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvaran/tolvaran.h"

namespace tolvaran::chunked {

// Lines [top, top + height) and columns [left, left + width) of the image.
struct Rect {
  std::int64_t top = 0;
  std::int64_t left = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
};

// The window of the image the filters of `options` read to give the pixels of
// `out`: grown by their reach on every side, held to the image. The filters
// treat the image's edges as a whole run does, which a window cut only there
// keeps.
Rect FilterReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out);

// The window of the image the method of `options` reads to give the
// abundances of `out` (the weighted method's 3 x 3 neighbourhood, the
// real-time method's whole pixel blocks), then the filters' reach around that.
Rect SolveReach(const Options& options, std::int64_t imageHeight, std::int64_t imageWidth, const Rect& out);

// Why a whole run on an image of these sizes with these options would be
// refused before any work, in its words (the grey scale, too few channels for
// the bands, sizes past counting; not the memory of one process, which no
// piece needs), or empty when it would run. GridBuilder::Search refuses
// the same; a caller asks before it reads any piece.
std::string RunRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options);

// The same for a solve of the known `spectra` (channels x K, row by row), with
// tolvaran::Solve's words for spectra it refuses.
std::string SolveRefusal(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options,
                         const std::vector<double>& spectra, int components);

// The grid step of the search's samples, in lines and columns.
int SampleStep();

struct Piece {
  int status = 0;
  Outcome outcome = Outcome::kDone;
  std::vector<double> values;         // out's lines x columns x (channels or K)
  std::vector<std::uint16_t> output;  // the same as the output file's values, when asked for
  std::string messages;
};

// The filtered values of `out` (lines, columns, channels, channel fastest),
// from `raw`, the values of the window `rawRect` = FilterReach(out).
Piece Filtered(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
               const Options& options, const Rect& out);

// What the search leaves: the component count and, per component in the
// search's order, the region whose mean spectrum is its spectrum (held to the
// image). `status` is -1 when the search placed no region (Tolvaran's files
// would then hold zeros); `messages` says why.
struct GridSearch {
  int status = 0;
  Outcome outcome = Outcome::kDone;
  int components = 0;
  std::array<Rect, 4> regions{};
  std::string messages;
};

// The sample grid's filtered values put together piece by piece, in any
// order, straight into the planes the search reads, then the search on them,
// the estimate first when options.components is below 2: the caller never
// holds the grid whole. Grid pixel (line, column) is image pixel
// (line * step, column * step), step = SearchStep(imageHeight, imageWidth,
// options.searchPixels). Pieces may be given from
// several threads at once.
class GridBuilder {
 public:
  GridBuilder(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const Options& options);
  GridBuilder(const GridBuilder&) = delete;
  GridBuilder& operator=(const GridBuilder&) = delete;
  ~GridBuilder();

  std::int64_t GridHeight() const;
  std::int64_t GridWidth() const;

  // Grid lines [gridTop, gridTop + lines) and columns [gridLeft, gridLeft +
  // columns): `values` holds lines x columns x channels of them. Refused (the
  // reason in `messages`) when the piece leaves the grid or gives grid
  // pixels already given, with nothing written.
  Outcome Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
              const std::uint16_t* values, std::string& messages);
  Outcome Add(std::int64_t gridTop, std::int64_t gridLeft, std::int64_t lines, std::int64_t columns,
              const double* values, std::string& messages);

  // The search, once every grid pixel has come (refused before); the planes
  // are released after it, and a second call is refused.
  GridSearch Search();

 private:
  struct State;
  template <typename T>
  Outcome AddPiece(std::int64_t top, std::int64_t left, std::int64_t lines, std::int64_t columns, const T* values,
                   std::string& messages);
  std::unique_ptr<State> state_;
};

// The spectra of the search's regions, from each region's filtered values
// (`patches[k]`: regions[k]'s lines x columns x channels). `searchOrder` is
// the table before the ordering by peak (channels x K, row by row), the one
// the methods solve with; when `order` (the method did not fail), `spectra`
// is the table after it and `source[i]` the search-order component that came
// to place i, else both keep the search's order.
struct RegionTable {
  Outcome outcome = Outcome::kDone;
  std::vector<double> searchOrder;
  std::vector<double> spectra;
  std::array<int, 4> source{};
  std::string messages;
};
RegionTable RegionSpectra(const std::vector<const double*>& patches, const std::array<Rect, 4>& regions, int components,
                          int channels, bool order);

// The abundances of `out` for the K spectra (channels x K, row by row) by
// options.method, from `raw`, the values of rawRect = SolveReach(out): each
// pixel as a whole run solves it. `status` is the method's result on the
// window, a whole run's own when the window ends at the image's last pixel.
// `toOutput` gives the output file's uint16 values in place of the doubles
// (2 to 4 spectra); the doubles take 2 to 8, as tolvaran::Solve does.
Piece Solve(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
            const Options& options, const std::vector<double>& spectra, int components, const Rect& out, bool toOutput);

// Solve with `raw.values` as planes: channels x lines x columns, the layout
// of a chunked store of axes c, y, x, read without reordering; the same bits.
Piece SolvePlanes(const CubeView& raw, const Rect& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
                  const Options& options, const std::vector<double>& spectra, int components, const Rect& out,
                  bool toOutput);

}  // namespace tolvaran::chunked
