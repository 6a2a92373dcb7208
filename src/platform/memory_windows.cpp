#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/memory.h"

namespace platform {
namespace {

constexpr std::size_t kAlignment = std::size_t{2} << 20;

// Room under a job's limits, when the process runs in a job that has them
// (the counterpart of a control group's limit).
std::uint64_t JobRoom() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr) == 0)
    return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    std::uint64_t used = 0;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters) != 0)
      used = counters.PrivateUsage;
    const std::uint64_t limit = limits.ProcessMemoryLimit;
    room = std::min(room, limit > used ? limit - used : 0);
  }
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
    // The job's present use is not told; its peak is an upper bound of it.
    const std::uint64_t limit = limits.JobMemoryLimit;
    const std::uint64_t used = limits.PeakJobMemoryUsed;
    room = std::min(room, limit > used ? limit - used : 0);
  }
  return room;
}

}  // namespace

// What new committed memory can still be backed by: the commit limit (memory
// plus paging files) less what is committed, within any job limit.
std::uint64_t AvailableMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status) == 0 || status.ullAvailPageFile == 0) return 0;
  // 0 means "cannot be told"; no room left at all is 1 byte.
  return std::max<std::uint64_t>(std::min<std::uint64_t>(status.ullAvailPageFile, JobRoom()), 1) +
         KeptLargeBlockBytes();
}

// Reserves 2 MiB more than asked to find an aligned start, gives the range
// back and takes the aligned part; another thread may take the range in
// between, so this is tried a few times. Fresh pages read as zero. Large
// pages need a privilege ordinary accounts lack, so the block uses small ones.
void* MapLargeBlock(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - 2 * kAlignment) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, bytes + kAlignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t aligned = (start + kAlignment - 1) & ~(std::uintptr_t{kAlignment} - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    void* block = ::VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block != nullptr) return block;
  }
  return nullptr;
}

void UnmapLargeBlock(void* block, std::size_t /*bytes*/) {
  if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

void AdviseHugePages(void* /*begin*/, std::size_t /*bytes*/) {}  // large pages need a privilege: none asked for

}  // namespace platform
