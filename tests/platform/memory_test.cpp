/*
 * Checks how much memory is reported as available and how released large blocks are kept for
 * reuse. The first test gives AvailableMemoryBytes a reader backed by a map, so each row describes
 * its own /proc and control group files whatever the machine has. The second works on state shared
 * by the whole process: it allocates and releases in a fixed order and reads KeptLargeBlockBytes
 * in between, each step relying on what the one before left behind.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace platform {
namespace {

constexpr char kMeminfo[] = "MemTotal:       24683536 kB\nMemAvailable:    8000000 kB\nSwapFree:        1000000 kB\n";
// Available memory plus free swap, 8000000 + 1000000 kB; the total is not part of it.
constexpr std::uint64_t kSystem = 9000000ull * 1024;

TEST(AvailableMemory, SystemFiguresCappedByTheControlGroupLimit) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files files;
    // The smaller of the system figure and the room in the group, which is its limit less usage,
    // with inactive file pages not counted as used. In the first v2 row 600000000 - 100000000
    // leaves 500000000 in use. A group over its limit gives 1, distinct from the 0 that comes back
    // without meminfo.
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
      // A path not in the row behaves like a file that cannot be read. The v1 row relies on it:
      // nothing exists under /process_api/x, so the figures must come from the mount root.
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(AvailableMemoryBytes(read), c.expected);
  }
}

}  // namespace
}  // namespace platform

// Kept blocks come back zeroed for any request in their 2 MiB step, even
// after a larger one wrote all of it, and a request of another step lets them
// all go before it maps its own.
TEST(LargeBlocks, KeptBlocksComeBackZeroedAndGoBeforeAnyOtherSize) {
  constexpr std::size_t kBytes = std::size_t{4} << 20;
  // 4194304 - 300000 = 3894304, still above 2 MiB, so it rounds up to the same 4 MiB.
  constexpr std::size_t kSmaller = kBytes - 300000;  // the same step
  platform::KeepReleasedLargeBlocks();
  auto* first = static_cast<unsigned char*>(platform::AllocateLargeBlock(kBytes));
  ASSERT_NE(first, nullptr);
  // Dirties every byte, so that a block handed out again without clearing fails the count below.
  std::memset(first, 0xab, kBytes);
  const std::uint64_t keptBefore = platform::KeptLargeBlockBytes();
  platform::ReleaseLargeBlock(first, kBytes);
  EXPECT_EQ(platform::KeptLargeBlockBytes(), keptBefore + kBytes);

  auto* again = static_cast<unsigned char*>(platform::AllocateLargeBlock(kSmaller));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, first);  // the kept block itself
  std::size_t nonZero = 0;
  // Adds up the nonzero bytes, which needs one expectation instead of millions.
  for (std::size_t i = 0; i < kSmaller; ++i) nonZero += again[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  platform::ReleaseLargeBlock(again, kSmaller);

  // 6 MiB, one step further, so the kept 4 MiB block does not fit and has to go.
  const std::size_t other = kBytes + (std::size_t{2} << 20);
  void* another = platform::AllocateLargeBlock(other);
  ASSERT_NE(another, nullptr);
  // The new block is in use and therefore not counted; it counts only after its release.
  EXPECT_EQ(platform::KeptLargeBlockBytes(), 0u);
  platform::ReleaseLargeBlock(another, other);
  EXPECT_EQ(platform::KeptLargeBlockBytes(), other);

  // A block too large to keep lets the kept ones go too, and goes back to
  // the system at once.
  constexpr std::size_t kHuge = std::size_t{80} << 20;
  void* huge = platform::AllocateLargeBlock(kHuge);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(platform::KeptLargeBlockBytes(), 0u);
  platform::ReleaseLargeBlock(huge, kHuge);
  EXPECT_EQ(platform::KeptLargeBlockBytes(), 0u);
}
