// Large blocks over the system's mappings, with released ones kept for the
// next request of the same size once a caller asks for that.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/fork_child.h"
#include "platform/memory.h"

namespace platform {
namespace {

constexpr std::size_t kKeptSlots = 8;
constexpr std::size_t kLargestKept = std::size_t{64} << 20;
constexpr std::size_t kMostKept = std::size_t{256} << 20;

// Kept blocks are whole 2 MiB steps, so that requests of nearly one size share them.
std::size_t Whole(std::size_t bytes) {
  constexpr std::size_t kStep = std::size_t{2} << 20;
  return (bytes + kStep - 1) / kStep * kStep;
}

struct Kept {
  void* block = nullptr;
  std::size_t bytes = 0;
};

std::atomic<bool> keeping{false};
std::mutex keptMutex;
Kept kept[kKeptSlots];

// A fork while another thread changes the kept list would leave the child
// a list half changed and a lock no thread of its own can release: the fork
// waits for the change, and both processes release the lock after it.
[[maybe_unused]] const bool kForkHeld =
    (OnFork([] { keptMutex.lock(); }, [] { keptMutex.unlock(); }, [] { keptMutex.unlock(); }), true);

// Callers hold keptMutex.
std::size_t HeldBytes() {
  std::size_t held = 0;
  for (const Kept& k : kept) held += k.bytes;
  return held;
}

void UnmapAllKept() {
  for (Kept& k : kept)
    if (k.block != nullptr) {
      UnmapLargeBlock(k.block, k.bytes);
      k = Kept{};
    }
}

// A kept block of exactly `bytes`, or nullptr once every kept block is unmapped.
void* TakeKept(std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (Kept& k : kept)
    if (k.block != nullptr && k.bytes == bytes) {
      void* block = k.block;
      k = Kept{};
      return block;
    }
  UnmapAllKept();
  return nullptr;
}

bool Keep(void* block, std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  if (HeldBytes() + bytes > kMostKept) return false;
  for (Kept& k : kept)
    if (k.block == nullptr) {
      k = Kept{block, bytes};
      return true;
    }
  return false;
}

}  // namespace

// Blocks that may be kept are mapped in whole steps whether or not keeping
// is on yet, so that one mapped before it was turned on can serve any
// request of its step later.
void* AllocateLargeBlock(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  const bool on = keeping.load(std::memory_order_relaxed);
  if (bytes > kLargestKept) {
    if (on) {
      const std::lock_guard<std::mutex> lock(keptMutex);
      UnmapAllKept();
    }
    return MapLargeBlock(bytes);
  }
  const std::size_t whole = Whole(bytes);
  void* block = on ? TakeKept(whole) : nullptr;
  if (block == nullptr) return MapLargeBlock(whole);
  std::memset(block, 0, bytes);  // its last user may have written anywhere in it
  return block;
}

void ReleaseLargeBlock(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kLargestKept) return UnmapLargeBlock(block, bytes);
  const std::size_t whole = Whole(bytes);
  if (!keeping.load(std::memory_order_relaxed) || !Keep(block, whole)) UnmapLargeBlock(block, whole);
}

void KeepReleasedLargeBlocks() { keeping.store(true, std::memory_order_relaxed); }

std::uint64_t KeptLargeBlockBytes() {
  const std::lock_guard<std::mutex> lock(keptMutex);
  return HeldBytes();
}

}  // namespace platform
