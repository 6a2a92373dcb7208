#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/memory.h"

namespace platform {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The number after "key" at the start of a line ("MemAvailable:", "total_inactive_file ").
std::optional<std::uint64_t> Field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    std::uint64_t value = 0;
    if (rest >> value) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// Room under one group's limit: the limit less what the group uses, not
// counting file pages the kernel would drop first.
std::uint64_t Room(std::uint64_t limit, std::uint64_t usage, std::uint64_t reclaimable) {
  const std::uint64_t used = usage - std::min(usage, reclaimable);
  return limit > used ? limit - used : 0;
}

// The group's path for a controller in /proc/self/cgroup: "0::/path" for the
// unified hierarchy, "N:memory:/path" (or "N:a,memory:/path") for version 1.
std::optional<std::string> GroupPath(const std::string& table, bool unified) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    bool match = unified ? controllers.empty() : false;
    if (!unified) {
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) match = match || name == "memory";
    }
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The group and each ancestor up to the mount's root may carry a limit; a
// container usually sees its own group as the root of the mount.
std::vector<std::string> GroupFolders(const std::string& mount, std::string path) {
  std::vector<std::string> folders;
  while (!path.empty() && path != "/") {
    folders.push_back(mount + path);
    path.erase(path.find_last_of('/'));
  }
  folders.push_back(mount);
  return folders;
}

std::uint64_t GroupRoom(const TextFileReader& read) {
  const std::optional<std::string> table = read("/proc/self/cgroup");
  if (!table) return kUnlimited;
  std::uint64_t room = kUnlimited;
  if (const auto path = GroupPath(*table, false)) {
    for (const std::string& folder : GroupFolders("/sys/fs/cgroup/memory", *path)) {
      const auto limit = Number(read(folder + "/memory.limit_in_bytes"));
      const auto usage = Number(read(folder + "/memory.usage_in_bytes"));
      if (!limit || !usage || *limit >= (std::uint64_t{1} << 62)) continue;  // no limit here
      const auto stat = read(folder + "/memory.stat");
      const std::uint64_t inactive = stat ? Field(*stat, "total_inactive_file ").value_or(0) : 0;
      room = std::min(room, Room(*limit, *usage, inactive));
    }
  }
  if (const auto path = GroupPath(*table, true)) {
    for (const std::string& folder : GroupFolders("/sys/fs/cgroup", *path)) {
      const auto limit = Number(read(folder + "/memory.max"));  // "max" reads as no number
      const auto usage = Number(read(folder + "/memory.current"));
      if (!limit || !usage) continue;
      const auto stat = read(folder + "/memory.stat");
      const std::uint64_t inactive = stat ? Field(*stat, "inactive_file ").value_or(0) : 0;
      room = std::min(room, Room(*limit, *usage, inactive));
    }
  }
  return room;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::uint64_t AvailableMemoryBytes(const TextFileReader& read) {
  const std::optional<std::string> info = read("/proc/meminfo");
  if (!info) return 0;
  const std::uint64_t available = Field(*info, "MemAvailable:").value_or(0);
  const std::uint64_t swapFree = Field(*info, "SwapFree:").value_or(0);
  const std::uint64_t system = (available + swapFree) * 1024u;
  if (system == 0) return 0;
  // 0 means "cannot be told"; a group with no room left has 1 byte.
  return std::max<std::uint64_t>(std::min(system, GroupRoom(read)), 1);
}

std::uint64_t AvailableMemoryBytes() {
  const std::uint64_t room = AvailableMemoryBytes(ReadWholeFile);
  return room == 0 ? 0 : room + KeptLargeBlockBytes();
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whole huge pages: a part of one at the end would be small pages.
std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

// Maps 2 MiB more than asked and trims the ends, so the block starts on a
// huge-page boundary; fresh anonymous pages read as zero.
void* MapLargeBlock(std::size_t asked) {
  if (asked == 0 || asked > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) return nullptr;
  const std::size_t bytes = Rounded(asked);
  const std::size_t mapped = bytes + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::size_t head = aligned - start;
  if (head != 0) ::munmap(raw, head);
  const std::size_t tail = mapped - head - bytes;
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  // Only advice: without huge pages the block works the same.
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void UnmapLargeBlock(void* block, std::size_t bytes) {
  if (block != nullptr) ::munmap(block, Rounded(bytes));
}

void AdviseHugePages(void* begin, std::size_t bytes) {
  if (begin == nullptr || bytes < 4 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::uintptr_t last = (start + bytes) & ~(std::uintptr_t{kHugePage} - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform
