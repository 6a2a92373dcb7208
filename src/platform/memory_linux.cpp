#include <cstdio>
#include <cstring>

#include "platform/memory.h"

namespace platform {

std::uint64_t AvailableMemoryBytes() {
  std::FILE* info = std::fopen("/proc/meminfo", "r");
  if (info == nullptr) return 0;
  char line[256];
  unsigned long long available = 0;
  unsigned long long swapFree = 0;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) available = kib;
    if (std::sscanf(line, "SwapFree: %llu kB", &kib) == 1) swapFree = kib;
  }
  std::fclose(info);
  return (available + swapFree) * 1024ull;
}

}  // namespace platform
