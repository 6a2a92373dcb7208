/*
 * Compares the platform layer's memory, worker and text functions with what Windows itself reports
 * or with fixed expected values. The tests share no state and can run in any order.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "platform/parallel.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

TEST(WindowsSystem, AvailableMemoryIsWithinTheCommitLimit) {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  ASSERT_NE(::GlobalMemoryStatusEx(&status), 0);
  const std::uint64_t available = AvailableMemoryBytes();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, status.ullTotalPageFile);
}

TEST(WindowsSystem, LargeBlockIsAlignedZeroAndWritable) {
  // None of the sizes is a multiple of the 2 MiB alignment, so each block ends part-way through
  // such a unit; writing its last byte shows that the range is usable to the end.
  for (std::size_t bytes : {std::size_t{1}, std::size_t{3} << 20, (std::size_t{5} << 20) + 123}) {
    auto* block = static_cast<unsigned char*>(AllocateLargeBlock(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::uintptr_t{2} << 20), 0u);
    EXPECT_TRUE(std::all_of(block, block + bytes, [](unsigned char b) { return b == 0; }));
    block[0] = 1;
    block[bytes - 1] = 2;
    ReleaseLargeBlock(block, bytes);
  }
  EXPECT_EQ(AllocateLargeBlock(0), nullptr);
}

TEST(WindowsSystem, WorkersFollowTheAffinityMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_NE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system), 0);
  // The mask has one bit per processor: 0x0F allows 4 and expects 4 workers, while 16 set bits
  // still expect 8.
  const int allowed = __builtin_popcountll(static_cast<unsigned long long>(process));
  EXPECT_EQ(WorkerCount(), std::min(allowed, 8));
}

TEST(WindowsSystem, NamesBeyondTheFirstPlaneSurviveAsSurrogatePairs) {
  const std::string utf8 = "sample-\xf0\x9f\x94\xac.raw";
  const std::wstring wide = WidenUtf8(utf8);
  EXPECT_EQ(wide, L"sample-\U0001F52C.raw");
  // 7 units for "sample-", 2 for the surrogate pair and 4 for ".raw".
  EXPECT_EQ(wide.size(), 13u);
  EXPECT_EQ(NarrowToUtf8(wide), utf8);
  // A lone surrogate is no character.
  EXPECT_EQ(NarrowToUtf8(std::wstring(1, static_cast<wchar_t>(0xD83D))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace platform
