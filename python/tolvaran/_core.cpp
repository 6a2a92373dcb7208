// The engine's calls for Python: numpy cubes in, numpy results out.
//
// The cube is read in place (no copy, no conversion): anything but a
// C-contiguous uint16 array of three dimensions is refused, so a float or
// byte-swapped array never turns into other numbers on the way in. The GIL is
// released while the engine runs, on a thread of its own that Ctrl-C cancels
// (binding.h). Results are handed over without a copy: each array owns the
// vector the engine filled.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "tolvaran/tolvaran.h"

namespace py = pybind11;

namespace {

using tolvaran_python::BindOptions;
using tolvaran_python::Owning;
using tolvaran_python::RaiseFor;

// Takes an untyped py::array so that pybind11 does not convert the dtype before the checks, and
// each mismatch gets its own message. The view borrows the buffer, so the caller must keep `cube`
// alive while the engine reads it.
tolvaran::CubeView ViewOf(const py::array& cube) {
  // By type number and byte order: numpy makes more than one uint16 dtype object.
  const py::dtype type = cube.dtype();
  // numpy gives '=' for native order, '|' where order does not apply, and '<' or '>' for little or
  // big endian. An explicit mark passes only if it matches the machine: on a little-endian one '<'
  // is accepted and '>' refused.
  const char order = type.byteorder();
  const bool native = order == '=' || order == '|' || order == (std::endian::native == std::endian::little ? '<' : '>');
  // A byte-swapped uint16 array has the same type number as a native one, so the number alone
  // would let it through.
  if (type.num() != py::dtype::of<std::uint16_t>().num() || !native) {
    throw py::value_error("cube must be a numpy uint16 array (native byte order), not " +
                          std::string(py::str(cube.dtype().attr("str"))));
  }
  if (cube.ndim() != 3) {
    throw py::value_error("cube must have three dimensions (height, width, channels), not " +
                          std::to_string(cube.ndim()));
  }
  // The view carries no strides, and the engine finds a value from the dimensions alone. A slice
  // such as cube[:, ::2] has gaps between its pixels and would be read wrongly.
  if (!(cube.flags() & py::array::c_style)) throw py::value_error("cube must be C-contiguous");
  // Guards the cast to int below; height and width stay 64-bit and need no such check.
  if (cube.shape(2) > std::numeric_limits<int>::max()) throw py::value_error("cube has too many channels");
  tolvaran::CubeView view;
  view.values = static_cast<const std::uint16_t*>(cube.data());
  view.height = cube.shape(0);
  view.width = cube.shape(1);
  view.channels = static_cast<int>(cube.shape(2));
  return view;
}

// (status, components, spectra, abundances or None, messages)
py::tuple RunTuple(tolvaran::RunResult&& result, const tolvaran::CubeView& cube, bool withAbundances) {
  // Raising comes first, so the code below only sees outcomes of kDone.
  RaiseFor(result.outcome, result.messages);
  const py::ssize_t k = result.components;
  const auto channels = static_cast<py::ssize_t>(cube.channels);
  // A run that ended before its files would be written leaves nothing.
  const bool spectraWhole = k > 0 && static_cast<py::ssize_t>(result.spectra.size()) == channels * k;
  py::array spectra = spectraWhole ? Owning(std::move(result.spectra), {channels, k})
                                   : py::array_t<double>(std::vector<py::ssize_t>{0, 0});
  py::object abundances = py::none();
  if (withAbundances) {
    // None means that abundances were not asked for; an empty uint16 array of shape (0, 0, 0)
    // means that the run left none of the expected size.
    const bool whole = k > 0 && static_cast<py::ssize_t>(result.abundances.size()) == cube.height * cube.width * k;
    abundances = whole ? Owning(std::move(result.abundances), {cube.height, cube.width, k})
                       : py::array_t<std::uint16_t>(std::vector<py::ssize_t>{0, 0, 0});
  }
  return py::make_tuple(result.status, result.components, spectra, abundances, py::bytes(result.messages));
}

py::tuple Unmix(const py::array& cube, const tolvaran::Options& options) {
  const auto view = ViewOf(cube);
  tolvaran::RunResult result;
  result = tolvaran_python::Interruptible([&] { return tolvaran::Unmix(view, options); });
  return RunTuple(std::move(result), view, true);
}

py::tuple FindSpectra(const py::array& cube, const tolvaran::Options& options) {
  const auto view = ViewOf(cube);
  tolvaran::RunResult result;
  result = tolvaran_python::Interruptible([&] { return tolvaran::FindSpectra(view, options); });
  return RunTuple(std::move(result), view, false);
}

// (status, abundances, messages)
py::tuple Solve(const py::array& cube, const py::array_t<double, py::array::c_style | py::array::forcecast>& spectra,
                const tolvaran::Options& asked) {
  const auto view = ViewOf(cube);
  if (spectra.ndim() != 2) {
    throw py::value_error("spectra must have two dimensions (channels, components), not " +
                          std::to_string(spectra.ndim()));
  }
  const py::ssize_t k = spectra.shape(1);
  if (k > std::numeric_limits<int>::max()) throw py::value_error("too many spectra");
  // Every other refusal of the spectra is the library's, in its words.
  const double* values = spectra.data();
  std::vector<double> copy(values, values + spectra.size());
  tolvaran::Options options = asked;
  options.components = static_cast<int>(k);
  tolvaran::SolveResult result;
  result = tolvaran_python::Interruptible([&] { return tolvaran::Solve(view, copy, static_cast<int>(k), options); });
  RaiseFor(result.outcome, result.messages);
  const bool whole = static_cast<py::ssize_t>(result.abundances.size()) == view.height * view.width * k &&
                     spectra.shape(0) == view.channels;
  py::array abundances = whole ? Owning(std::move(result.abundances), {view.height, view.width, k})
                               : py::array_t<double>(std::vector<py::ssize_t>{0, 0, 0});
  return py::make_tuple(result.status, abundances, py::bytes(result.messages));
}

// (status, components, spectra, fixed spectra or None, diagnostics dict, messages)
py::tuple FindRefinedSpectra(const py::array& cube, const tolvaran::Options& options,
                             const tolvaran::RefineOptions& asked) {
  const auto view = ViewOf(cube);
  tolvaran::RefinedResult result;
  result = tolvaran_python::Interruptible([&] { return tolvaran::FindRefinedSpectra(view, options, asked); });
  RaiseFor(result.outcome, result.messages);
  const py::ssize_t k = result.components;
  const auto channels = static_cast<py::ssize_t>(view.channels);
  const auto table = [&](std::vector<double>&& values) -> py::object {
    if (k <= 0 || static_cast<py::ssize_t>(values.size()) != channels * k) return py::none();
    return Owning(std::move(values), {channels, k});
  };
  py::object spectra = table(std::move(result.spectra));
  py::object fixed = table(std::move(result.fixedSpectra));
  const tolvaran::RefineDiagnostics& d = result.diagnostics;
  py::dict diagnostics;
  diagnostics["threshold"] = d.threshold;
  diagnostics["residual_to_noise"] = d.residualToNoise;
  diagnostics["negative_fraction"] = d.negativeFraction;
  diagnostics["fixed_found"] = d.fixedFound;
  diagnostics["angles_to_fixed"] = py::cast(d.anglesToFixed);
  diagnostics["residual_by_count"] = py::cast(d.residualByCount);
  diagnostics["iterations"] = d.iterations;
  diagnostics["summary"] = d.summary;
  return py::make_tuple(result.status, result.components, spectra, fixed, diagnostics, py::bytes(result.messages));
}

}  // namespace

// The calls of a run in pieces, in _pieces.cpp.
void BindPieces(py::module_& core);
// The detector estimates' passes, in _camera.cpp.
void BindCamera(py::module_& core);

PYBIND11_MODULE(_core, m) {
  m.doc() = "The unmixing engine's calls; use the functions of the tolvaran package.";
  BindOptions(m);
  m.def("unmix", &Unmix, py::arg("cube"), py::arg("options"));
  m.def("find_spectra", &FindSpectra, py::arg("cube"), py::arg("options"));
  m.def("solve", &Solve, py::arg("cube"), py::arg("spectra"), py::arg("options"));
  m.def("find_refined_spectra", &FindRefinedSpectra, py::arg("cube"), py::arg("options"), py::arg("refine"));
  m.def("version", &tolvaran::Version);
  BindPieces(m);
  BindCamera(m);
}
