// The calls of a run in pieces (tolvaran.dask): numpy pieces in and out, the
// GIL released while the engine works. Rectangles are (top, left, height,
// width) tuples of image lines and columns; options are tolvaran.Options.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding.h"
#include "tolvaran/chunked.h"

namespace py = pybind11;

namespace {

namespace chunked = tolvaran::chunked;
using tolvaran_python::Owning;
using tolvaran_python::RaiseFor;

using RectTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

chunked::Rect RectOf(const RectTuple& r) { return {std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)}; }

RectTuple TupleOf(const chunked::Rect& r) { return {r.top, r.left, r.height, r.width}; }

using RawArray = py::array_t<std::uint16_t, py::array::c_style>;
using DoubleArray = py::array_t<double, py::array::c_style>;

tolvaran::CubeView ViewOf(const RawArray& raw) {
  if (raw.ndim() != 3) throw py::value_error("a piece has three dimensions (lines, columns, channels)");
  tolvaran::CubeView view;
  view.values = raw.data();
  view.height = raw.shape(0);
  view.width = raw.shape(1);
  view.channels = static_cast<int>(raw.shape(2));
  return view;
}

py::array Filtered(const RawArray& raw, const RectTuple& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
                   const tolvaran::Options& options, const RectTuple& out) {
  const auto view = ViewOf(raw);
  chunked::Piece piece;
  {
    py::gil_scoped_release release;
    piece = chunked::Filtered(view, RectOf(rawRect), imageHeight, imageWidth, options, RectOf(out));
  }
  RaiseFor(piece.outcome, piece.messages);
  return Owning(std::move(piece.values), {std::get<2>(out), std::get<3>(out), view.channels});
}

// One piece's grid samples at a time, into the engine's planes.
class GridBuilder {
 public:
  GridBuilder(std::int64_t imageHeight, std::int64_t imageWidth, int channels, const tolvaran::Options& options)
      : channels_(channels), builder_(imageHeight, imageWidth, channels, options) {}

  py::tuple Shape() const { return py::make_tuple(builder_.GridHeight(), builder_.GridWidth()); }

  template <typename T>
  void Add(std::int64_t gridTop, std::int64_t gridLeft, const py::array_t<T, py::array::c_style>& piece) {
    if (piece.ndim() != 3) throw py::value_error("a grid piece has three dimensions (lines, columns, channels)");
    if (piece.shape(2) != channels_) throw py::value_error("a grid piece has the image's channels");
    std::string messages;
    tolvaran::Outcome outcome = tolvaran::Outcome::kDone;
    {
      py::gil_scoped_release release;
      outcome = builder_.Add(gridTop, gridLeft, piece.shape(0), piece.shape(1), piece.data(), messages);
    }
    RaiseFor(outcome, messages);
  }

  py::tuple Search() {
    // The search is the long step of the calling process: Ctrl-C ends it.
    chunked::GridSearch found = tolvaran_python::Interruptible([&] { return builder_.Search(); });
    RaiseFor(found.outcome, found.messages);
    py::list regions;
    for (int k = 0; k < found.components && k < 4; ++k)
      regions.append(TupleOf(found.regions[static_cast<std::size_t>(k)]));
    return py::make_tuple(found.status, found.components, regions, py::bytes(found.messages));
  }

 private:
  py::ssize_t channels_;
  chunked::GridBuilder builder_;
};

py::tuple RegionSpectra(const std::vector<DoubleArray>& patches, const std::vector<RectTuple>& regions, int channels,
                        bool order) {
  const int k = static_cast<int>(regions.size());
  if (patches.size() != regions.size() || k > 4) throw py::value_error("one patch per region, at most four");
  std::vector<const double*> values;
  std::array<chunked::Rect, 4> rects{};
  for (int i = 0; i < k; ++i) {
    const auto at = static_cast<std::size_t>(i);
    rects[at] = RectOf(regions[at]);
    if (patches[at].size() != rects[at].height * rects[at].width * channels)
      throw py::value_error("a patch does not hold its region's values");
    values.push_back(patches[at].data());
  }
  chunked::RegionTable table;
  {
    py::gil_scoped_release release;
    table = chunked::RegionSpectra(values, rects, k, channels, order);
  }
  RaiseFor(table.outcome, table.messages);
  const std::vector<py::ssize_t> shape = {channels, k};
  std::vector<int> source(table.source.begin(), table.source.begin() + k);
  return py::make_tuple(Owning(std::move(table.searchOrder), shape), Owning(std::move(table.spectra), shape), source,
                        py::bytes(table.messages));
}

py::tuple Solve(const RawArray& raw, const RectTuple& rawRect, std::int64_t imageHeight, std::int64_t imageWidth,
                const tolvaran::Options& options, const DoubleArray& spectra, const RectTuple& out, bool toOutput,
                bool planes = false) {
  tolvaran::CubeView view;
  if (planes) {
    if (raw.ndim() != 3) throw py::value_error("a piece of planes has three dimensions (channels, lines, columns)");
    view = {raw.data(), raw.shape(1), raw.shape(2), static_cast<int>(raw.shape(0))};
  } else {
    view = ViewOf(raw);
  }
  if (spectra.ndim() != 2) throw py::value_error("spectra have two dimensions (channels, components)");
  const int k = static_cast<int>(spectra.shape(1));
  std::vector<double> table(spectra.data(), spectra.data() + spectra.size());
  chunked::Piece piece;
  {
    py::gil_scoped_release release;
    piece = planes ? chunked::SolvePlanes(view, RectOf(rawRect), imageHeight, imageWidth, options, table, k,
                                          RectOf(out), toOutput)
                   : chunked::Solve(view, RectOf(rawRect), imageHeight, imageWidth, options, table, k, RectOf(out),
                                    toOutput);
  }
  RaiseFor(piece.outcome, piece.messages);
  const std::vector<py::ssize_t> shape = {std::get<2>(out), std::get<3>(out), k};
  py::array values = toOutput ? Owning(std::move(piece.output), shape) : Owning(std::move(piece.values), shape);
  return py::make_tuple(piece.status, values, py::bytes(piece.messages));
}

}  // namespace

void BindPieces(py::module_& core) {
  py::module_ m = core.def_submodule("pieces", "A run in pieces; use tolvaran.dask.");
  m.def("filter_reach", [](const tolvaran::Options& options, std::int64_t h, std::int64_t w, const RectTuple& out) {
    return TupleOf(chunked::FilterReach(options, h, w, RectOf(out)));
  });
  m.def("solve_reach", [](const tolvaran::Options& options, std::int64_t h, std::int64_t w, const RectTuple& out) {
    return TupleOf(chunked::SolveReach(options, h, w, RectOf(out)));
  });
  m.def("sample_step", &chunked::SampleStep);
  // The step of the (bounded) search's grid over an image of these sizes.
  m.def("search_step", [](const tolvaran::Options& options, std::int64_t h, std::int64_t w) {
    return tolvaran::SearchStep(h, w, options.searchPixels);
  });
  // The whole run's refusals, asked before any piece is read: the text, or "".
  m.def("run_refusal", [](std::int64_t h, std::int64_t w, int channels, const tolvaran::Options& options) {
    return chunked::RunRefusal(h, w, channels, options);
  });
  m.def("solve_refusal",
        [](std::int64_t h, std::int64_t w, int channels, const tolvaran::Options& options, const DoubleArray& spectra) {
          if (spectra.ndim() != 2) throw py::value_error("spectra have two dimensions (channels, components)");
          const std::vector<double> table(spectra.data(), spectra.data() + spectra.size());
          return chunked::SolveRefusal(h, w, channels, options, table, static_cast<int>(spectra.shape(1)));
        });
  m.def("filtered", &Filtered);
  py::class_<GridBuilder>(m, "GridBuilder")
      .def(py::init<std::int64_t, std::int64_t, int, const tolvaran::Options&>())
      .def_property_readonly("shape", &GridBuilder::Shape)
      .def("add", &GridBuilder::Add<std::uint16_t>)
      .def("add", &GridBuilder::Add<double>)
      .def("search", &GridBuilder::Search);
  m.def("region_spectra", &RegionSpectra);
  m.def("solve", [](const RawArray& raw, const RectTuple& rawRect, std::int64_t h, std::int64_t w,
                    const tolvaran::Options& options, const DoubleArray& spectra, const RectTuple& out,
                    bool toOutput) { return Solve(raw, rawRect, h, w, options, spectra, out, toOutput); });
  // The same with the window as planes (channels, lines, columns), as a c, y, x store gives it.
  m.def("solve_planes", [](const RawArray& raw, const RectTuple& rawRect, std::int64_t h, std::int64_t w,
                           const tolvaran::Options& options, const DoubleArray& spectra, const RectTuple& out,
                           bool toOutput) { return Solve(raw, rawRect, h, w, options, spectra, out, toOutput, true); });
}
