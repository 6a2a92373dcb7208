#pragma once

// What the calls of _core.cpp and _pieces.cpp share: results handed to
// numpy without a copy, the engine's outcomes as Python exceptions, the
// run's options as Python classes (bound once, in BindOptions), and engine
// calls that Ctrl-C ends (Interruptible).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "tolvaran/tolvaran.h"

namespace tolvaran_python {

namespace py = pybind11;

inline std::string Strip(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// A numpy array that owns `values` (moved, not copied).
template <typename T>
py::array Owning(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(std::move(shape), held->data(), owner);
}

// Raises for the outcomes that are not a run's own result.
inline void RaiseFor(tolvaran::Outcome outcome, const std::string& messages) {
  switch (outcome) {
    case tolvaran::Outcome::kDone: return;
    case tolvaran::Outcome::kRefused: throw py::value_error(Strip(messages));
    case tolvaran::Outcome::kOutOfMemory: throw std::bad_alloc();
    case tolvaran::Outcome::kInternalError: throw std::runtime_error(Strip(messages));
  }
  throw std::runtime_error("unknown outcome of the engine");
}

// tolvaran.Options and tolvaran.RefineOptions: the engine's own records, with
// its defaults, keyword-only, compared and pickled by value (Dask sends them to
// its workers and names tasks by them).
inline void BindOptions(py::module_& m) {
  using namespace py::literals;
  using tolvaran::Options;
  using tolvaran::RefineOptions;
  const Options o;
  py::class_<Options>(m, "Options", "A run's options, Tolvaran's -n, -u, -m, -t, -g, -f.")
      .def(py::init([](int components, int method, int maxGrey, double threshold, double gaussian, int spectralFilter,
                       std::int64_t searchPixels) {
             return Options{components, method, maxGrey, threshold, gaussian, spectralFilter, searchPixels};
           }),
           py::kw_only(), py::arg("components") = o.components, py::arg("method") = o.method,
           py::arg("max_grey") = o.maxGrey, py::arg("threshold") = o.threshold, py::arg("gaussian") = o.gaussian,
           py::arg("spectral_filter") = o.spectralFilter, py::arg("search_pixels") = o.searchPixels)
      .def_readwrite("components", &Options::components)
      .def_readwrite("method", &Options::method)
      .def_readwrite("max_grey", &Options::maxGrey)
      .def_readwrite("threshold", &Options::threshold)
      .def_readwrite("gaussian", &Options::gaussian)
      .def_readwrite("spectral_filter", &Options::spectralFilter)
      .def_readwrite("search_pixels", &Options::searchPixels)
      .def("_values",
           [](const Options& v) {
             return py::make_tuple(v.components, v.method, v.maxGrey, v.threshold, v.gaussian, v.spectralFilter,
                                   v.searchPixels);
           })
      .def("__eq__",
           [](const Options& a, const Options& b) {
             return a.components == b.components && a.method == b.method && a.maxGrey == b.maxGrey &&
                    a.threshold == b.threshold && a.gaussian == b.gaussian && a.spectralFilter == b.spectralFilter &&
                    a.searchPixels == b.searchPixels;
           })
      .def("__repr__",
           [](py::object self) {
             return "tolvaran.Options(components={}, method={}, max_grey={}, threshold={!r}, gaussian={!r}, "
                    "spectral_filter={}, search_pixels={})"_s.format(
                        self.attr("components"), self.attr("method"), self.attr("max_grey"), self.attr("threshold"),
                        self.attr("gaussian"), self.attr("spectral_filter"), self.attr("search_pixels"));
           })
      .def("__dask_tokenize__", [](py::object self) { return self.attr("_values")(); })
      .def(py::pickle(
          [](const Options& v) {
            return py::make_tuple(v.components, v.method, v.maxGrey, v.threshold, v.gaussian, v.spectralFilter,
                                  v.searchPixels);
          },
          [](const py::tuple& t) {
            if (t.size() != 7) throw std::runtime_error("not the state of tolvaran.Options");
            return Options{t[0].cast<int>(),    t[1].cast<int>(), t[2].cast<int>(),         t[3].cast<double>(),
                           t[4].cast<double>(), t[5].cast<int>(), t[6].cast<std::int64_t>()};
          }));
  const RefineOptions r;
  py::class_<RefineOptions>(m, "RefineOptions", "What the refined search chooses and does.")
      .def(py::init([](bool autoThreshold, bool autoComponents, int maxComponents, bool refine) {
             return RefineOptions{autoThreshold, autoComponents, maxComponents, refine};
           }),
           py::kw_only(), py::arg("auto_threshold") = r.autoThreshold, py::arg("auto_components") = r.autoComponents,
           py::arg("max_components") = r.maxComponents, py::arg("refine") = r.refine)
      .def_readwrite("auto_threshold", &RefineOptions::autoThreshold)
      .def_readwrite("auto_components", &RefineOptions::autoComponents)
      .def_readwrite("max_components", &RefineOptions::maxComponents)
      .def_readwrite("refine", &RefineOptions::refine)
      .def("__repr__", [](const RefineOptions& v) {
        return "tolvaran.RefineOptions(auto_threshold={}, auto_components={}, max_components={}, refine={})"_s.format(
            py::bool_(v.autoThreshold), py::bool_(v.autoComponents), v.maxComponents, py::bool_(v.refine));
      });
}

// An engine call that Ctrl-C ends promptly: the call runs on a thread of its
// own, made cancellable, while the calling thread waits for it in short
// steps, the GIL released, and looks for Python's signals between them. On a
// KeyboardInterrupt (or any exception a signal handler raises) the call is
// cancelled at its next pass, awaited, and the exception raised with nothing
// of the call's result kept.
// Called with the GIL held; `call` must not touch Python.
template <typename Call>
auto Interruptible(Call&& call) -> std::invoke_result_t<Call&> {
  using Result = std::invoke_result_t<Call&>;
  std::atomic<bool> cancel{false};
  std::optional<Result> result;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<py::error_already_set> interrupted;
  {
    py::gil_scoped_release release;
    std::thread worker([&] {
      {
        platform::ScopedCancellation cancellable(cancel);
        try {
          result.emplace(call());
        } catch (const platform::Cancelled&) {
          // Only a cancelled call ends so; the interrupt is raised below.
        } catch (...) {
          failure = std::current_exception();
        }
      }
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
      if (interrupted) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) interrupted.emplace();
      }
      if (interrupted) cancel.store(true);
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (interrupted) throw std::move(*interrupted);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tolvaran_python
