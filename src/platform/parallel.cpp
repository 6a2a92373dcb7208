#include "platform/parallel.h"

#include "platform/fork_child.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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
#ifdef _WIN32
    // The processors the process may run on (within its processor group).
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0) {
      const int count = __builtin_popcountll(static_cast<unsigned long long>(process));
      if (count > 0) return std::min(count, kMaxWorkers);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min<unsigned>(hardware, kMaxWorkers));
  }();
  return workers;
}

// Threads kept waiting between passes: starting a thread costs tens of
// microseconds on some virtual machines, and a run makes a dozen passes or
// more. Made on first use and never destroyed (the threads still wait on it
// when the process ends).
class WorkerPool {
 public:
  static WorkerPool& Instance() {
    static WorkerPool* const first = [] {
      auto* pool = new WorkerPool;
      current.store(pool, std::memory_order_release);
      // A forked child has none of the helpers and may inherit a pass under
      // way and a held lock: it starts a pool of its own (the parent's is
      // left as it was, unused).
      OnFork(nullptr, nullptr, [] { current.store(new WorkerPool, std::memory_order_release); });
      return pool;
    }();
    (void)first;
    return *current.load(std::memory_order_acquire);
  }

  // Runs task(i) for every i in [0, count), the calling thread taking its
  // share; returns when all are done. False, with nothing run, when the pool
  // is already running a pass (a nested or concurrent call).
  bool Run(int count, const std::function<void(int)>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    while (helpers_ < count - 1) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers: the calling thread takes the rest
      }
      ++helpers_;
    }
    task_ = &task;
    count_ = count;
    next_.store(0);
    finished_ = 0;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    const int ran = Take(task, count);
    lock.lock();
    finished_ += ran;
    // No helper may still be taking from this pass when the next one is set up.
    done_.wait(lock, [this] { return finished_ == count_ && active_ == 0; });
    task_ = nullptr;
    busy_ = false;
    return true;
  }

 private:
  // Runs tasks until none is left; returns how many it ran.
  int Take(const std::function<void(int)>& task, int count) {
    int ran = 0;
    for (int i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) {
      task(i);
      ++ran;
    }
    return ran;
  }

  void Serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (task_ == nullptr) continue;  // woken after its pass ended
      const std::function<void(int)>& task = *task_;
      const int count = count_;
      ++active_;
      lock.unlock();
      const int ran = Take(task, count);
      lock.lock();
      finished_ += ran;
      --active_;
      if (finished_ == count_ && active_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  int helpers_ = 0;  // threads started, detached
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int finished_ = 0;
  int active_ = 0;  // helpers taking from the current pass
  std::uint64_t generation_ = 0;
  bool busy_ = false;

  static std::atomic<WorkerPool*> current;
};

std::atomic<WorkerPool*> WorkerPool::current{nullptr};

// The calling thread's cancellation flag (ScopedCancellation), and whether it
// is inside a pass's body, where nothing may be thrown.
thread_local const std::atomic<bool>* cancellation = nullptr;
thread_local int bodyDepth = 0;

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
  auto bound = [count, chunks](int chunk) {
    return count / chunks * chunk + std::min<std::int64_t>(chunk, count % chunks);
  };
  ThrowIfCancelled();
  const std::function<void(int)> task = [&](int chunk) {
    ++bodyDepth;
    body(bound(chunk), bound(chunk + 1), chunk);
    --bodyDepth;
  };
  if (chunks <= 1 || !WorkerPool::Instance().Run(chunks, task))
    for (int chunk = 0; chunk < chunks; ++chunk) task(chunk);
  ThrowIfCancelled();
}

void ThrowIfCancelled() {
  if (cancellation != nullptr && bodyDepth == 0 && cancellation->load(std::memory_order_relaxed)) throw Cancelled{};
}

ScopedCancellation::ScopedCancellation(const std::atomic<bool>& flag) : previous_(cancellation) {
  cancellation = &flag;
}

ScopedCancellation::~ScopedCancellation() { cancellation = previous_; }

// Inside a body a pass that stopped early would hand its caller, still in
// the body, partial results: only a pass that throws when it ends may stop.
const std::atomic<bool>* CancellationFlag() { return bodyDepth == 0 ? cancellation : nullptr; }

}  // namespace platform
