#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace platform {

// Worker threads a parallel pass may use: the processors the process may run
// on (its affinity mask, so `taskset -c 0` runs everything on the calling
// thread), at most 8, or the limit set last.
int WorkerCount();

// Fixes the worker count for this process (benchmarks, tests); 0 goes back
// to the machine's.
void SetWorkerLimit(int limit);

// Splits [0, count) into at most WorkerCount() contiguous chunks of at least
// `grain` items, in order, and runs body(begin, end, chunk) for each, on the
// calling thread and on waiting worker threads. Returns when all have
// finished. The split depends only on count, grain and the worker count, so
// per-chunk results combined in chunk order are reproducible whichever
// thread runs a chunk; a call made while another pass runs (from inside a
// body, say) runs its chunks one after another on the calling thread, as do
// chunks no thread could be started for. The body must not throw and must
// not print.
void ParallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end, int chunk)>& body);

// Thrown by ParallelFor on a thread whose work was made cancellable
// (ScopedCancellation) once its flag is set: before a pass and after one,
// never from inside a body, so a call ends at its next pass. Not a
// std::exception, so no handler of a stage's faults takes it for one.
struct Cancelled {};

// Makes the calling thread's passes cancellable by `flag` for the object's
// lifetime (a call from Python that Ctrl-C must be able to end). Threads
// without one are never cancelled, and the bodies of a pass are not.
class ScopedCancellation {
 public:
  explicit ScopedCancellation(const std::atomic<bool>& flag);
  ScopedCancellation(const ScopedCancellation&) = delete;
  ScopedCancellation& operator=(const ScopedCancellation&) = delete;
  ~ScopedCancellation();

 private:
  const std::atomic<bool>* previous_;
};

// A point where a cancelled call ends, for a long step that makes no pass of
// its own (ParallelFor is one already); throws Cancelled, outside any body.
void ThrowIfCancelled();

// The calling thread's flag, or null (none, or inside a pass's body):
// ParallelPieces stops handing out pieces once it is set, so a long pass
// ends early too, and throws when it ends.
const std::atomic<bool>* CancellationFlag();

// The number of chunks ParallelFor would use, for sizing per-chunk results.
int ChunkCount(std::int64_t count, std::int64_t grain);

}  // namespace platform
