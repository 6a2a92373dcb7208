#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "platform/parallel.h"

namespace platform {

// ParallelFor for bodies that may throw (an allocation, OpenCV):
// each chunk's exception is held until every chunk has finished, then the
// one of the earliest chunk is thrown on the calling thread, as a scan in
// order would have thrown it first.
template <typename Body>
void ParallelPass(std::int64_t count, std::int64_t grain, Body&& body) {
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(ChunkCount(count, grain)));
  ParallelFor(count, grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
    try {
      body(begin, end, chunk);
    } catch (...) {
      errors[static_cast<std::size_t>(chunk)] = std::current_exception();
    }
  });
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

// The number of pieces of `size` items ParallelPieces splits `count` into.
inline std::int64_t PieceCount(std::int64_t count, std::int64_t size) {
  return count <= 0 ? 0 : (count + size - 1) / std::max<std::int64_t>(size, 1);
}

// Runs body(begin, end, piece) for the pieces [piece * size, ...) of
// [0, count), handed out in order to the workers as they come free, so a
// worker slowed by a busy core takes fewer. Which worker runs a piece varies
// from run to run: results must be kept per piece (or per item) and combined
// in piece order.
template <typename Body>
void ParallelPieces(std::int64_t count, std::int64_t size, Body&& body) {
  const std::int64_t pieces = PieceCount(count, size);
  size = std::max<std::int64_t>(size, 1);
  std::atomic<std::int64_t> next{0};
  // A cancelled call throws when the pass ends: the pieces left are not needed.
  const std::atomic<bool>* cancelled = CancellationFlag();
  ParallelPass(pieces, 1, [&](std::int64_t, std::int64_t, int) {
    for (std::int64_t piece = next++; piece < pieces; piece = next++) {
      if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) break;
      body(piece * size, std::min(count, (piece + 1) * size), piece);
    }
  });
}

// Runs body(begin, end, best) through ParallelPass, each chunk with its own
// copy of `start` to improve, and returns the chunks' results merged in chunk
// order: a later result replaces the kept one only when better(later, kept).
// With a strict `better` the earlier chunk wins a tie, as a scan in order
// would; the result does not depend on the worker count as long as the
// chunks' own results do not.
template <typename T, typename Body, typename Better>
T BestOfChunks(std::int64_t count, std::int64_t grain, const T& start, Body&& body, Better&& better) {
  std::vector<T> results(static_cast<std::size_t>(ChunkCount(count, grain)), start);
  ParallelPass(count, grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
    body(begin, end, results[static_cast<std::size_t>(chunk)]);
  });
  T best = start;
  for (const T& result : results)
    if (better(result, best)) best = result;
  return best;
}

}  // namespace platform
