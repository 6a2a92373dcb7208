#include "platform/memory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace platform {
namespace {

constexpr char kMeminfo[] = "MemTotal:       24683536 kB\nMemAvailable:    8000000 kB\nSwapFree:        1000000 kB\n";
constexpr std::uint64_t kSystem = 9000000ull * 1024;

TEST(AvailableMemory, SystemFiguresCappedByTheControlGroupLimit) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files files;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"no meminfo", {}, 0},
      {"meminfo only", {{"/proc/meminfo", kMeminfo}}, kSystem},
      {"v2 limit with file pages reclaimable",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/job\n"},
        {"/sys/fs/cgroup/job/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/job/memory.current", "600000000\n"},
        {"/sys/fs/cgroup/job/memory.stat", "anon 400000000\nfile 200000000\ninactive_file 100000000\n"}},
       1073741824ull - 500000000ull},
      {"v2 without a limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/job\n"},
        {"/sys/fs/cgroup/job/memory.max", "max\n"},
        {"/sys/fs/cgroup/job/memory.current", "600000000\n"}},
       kSystem},
      {"v2 parent limit is the tighter one",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"/sys/fs/cgroup/a/memory.max", "1000\n"},
        {"/sys/fs/cgroup/a/memory.current", "400\n"}},
       600},
      {"v1 group seen as the mount root",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "5:cpu:/\n4:memory:/process_api/x\n0::/\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "147483648\n"},
        {"/sys/fs/cgroup/memory/memory.stat", "cache 1\ntotal_inactive_file 47483648\n"}},
       2147483648ull - 100000000ull},
      {"v1 unlimited",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "4:memory:/\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "1903583232\n"}},
       kSystem},
      {"group over its limit has no room",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "1000\n"},
        {"/sys/fs/cgroup/memory.current", "5000\n"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Files& files = c.files;
    const auto read = [&files](const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(AvailableMemoryBytes(read), c.expected);
  }
}

}  // namespace
}  // namespace platform
