#pragma once

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "platform/parallel.h"

namespace unmix {

// platform::ParallelFor for bodies that may throw (an allocation, OpenCV):
// each chunk's exception is held until every chunk has finished, then the
// one of the earliest chunk is thrown on the calling thread, as a scan in
// order would have thrown it first.
template <typename Body>
void ParallelPass(std::int64_t count, std::int64_t grain, Body&& body) {
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(platform::ChunkCount(count, grain)));
  platform::ParallelFor(count, grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
    try {
      body(begin, end, chunk);
    } catch (...) {
      errors[static_cast<std::size_t>(chunk)] = std::current_exception();
    }
  });
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace unmix
