#pragma once

// An engine call that Ctrl-C ends promptly: the call runs on a thread of its
// own, made cancellable, while the calling thread waits for it in short
// steps, the GIL released, and looks for Python's signals between them. On a
// KeyboardInterrupt (or any exception a signal handler raises) the call is
// cancelled at its next pass, awaited, and the exception raised with nothing
// of the call's result kept.
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/parallel.h"

namespace tolvaran_python {

// Called with the GIL held; `call` must not touch Python.
template <typename Call>
auto Interruptible(Call&& call) -> std::invoke_result_t<Call&> {
  namespace py = pybind11;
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
