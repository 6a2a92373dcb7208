#pragma once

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

// The number of chunks ParallelFor would use, for sizing per-chunk results.
int ChunkCount(std::int64_t count, std::int64_t grain);

}  // namespace platform
