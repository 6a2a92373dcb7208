#include "platform/parallel.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxWorkers = 8;

std::atomic<int> workerLimit{0};

int MachineWorkers() {
  static const int workers = [] {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      const int count = CPU_COUNT(&allowed);
      if (count > 0) return std::min(count, kMaxWorkers);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min<unsigned>(hardware, kMaxWorkers));
  }();
  return workers;
}

}  // namespace

int WorkerCount() {
  const int limit = workerLimit.load(std::memory_order_relaxed);
  return limit > 0 ? std::min(limit, kMaxWorkers) : MachineWorkers();
}

void SetWorkerLimit(int limit) { workerLimit.store(std::max(limit, 0), std::memory_order_relaxed); }

int ChunkCount(std::int64_t count, std::int64_t grain) {
  if (count <= 0) return 0;
  const std::int64_t byGrain = count / std::max<std::int64_t>(grain, 1);
  return static_cast<int>(std::clamp<std::int64_t>(byGrain, 1, WorkerCount()));
}

void ParallelFor(std::int64_t count, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end, int chunk)>& body) {
  const int chunks = ChunkCount(count, grain);
  if (chunks == 0) return;
  auto bound = [count, chunks](int chunk) { return count / chunks * chunk + std::min<std::int64_t>(chunk, count % chunks); };
  std::vector<std::thread> threads;
  std::vector<int> notStarted;
  threads.reserve(static_cast<std::size_t>(chunks));
  for (int chunk = 1; chunk < chunks; ++chunk) {
    try {
      threads.emplace_back(body, bound(chunk), bound(chunk + 1), chunk);
    } catch (const std::system_error&) {
      notStarted.push_back(chunk);
    }
  }
  body(0, bound(1), 0);
  for (const int chunk : notStarted) body(bound(chunk), bound(chunk + 1), chunk);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace platform
