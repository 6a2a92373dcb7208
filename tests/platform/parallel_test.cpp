#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform {
namespace {

class ParallelForTest : public ::testing::Test {
 protected:
  void TearDown() override { SetWorkerLimit(0); }
};

TEST_F(ParallelForTest, ChunksCoverTheRangeOnceInOrder) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::int64_t grain;
    int workers;
    int chunks;
  };
  const Case cases[] = {
      {"one_worker", 1000, 1, 1, 1},   {"two_workers", 1001, 1, 2, 2}, {"grain_limits", 10, 6, 4, 1},
      {"grain_allows_three", 18, 6, 4, 3}, {"more_workers_than_items", 3, 1, 8, 3}, {"empty", 0, 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWorkerLimit(c.workers);
    ASSERT_EQ(ChunkCount(c.count, c.grain), c.chunks);
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.count));
    std::vector<std::int64_t> begins(static_cast<std::size_t>(c.chunks), -1);
    std::vector<std::int64_t> ends(static_cast<std::size_t>(c.chunks), -1);
    ParallelFor(c.count, c.grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
      begins[static_cast<std::size_t>(chunk)] = begin;
      ends[static_cast<std::size_t>(chunk)] = end;
      for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
    for (int chunk = 0; chunk < c.chunks; ++chunk) {
      EXPECT_LT(begins[static_cast<std::size_t>(chunk)], ends[static_cast<std::size_t>(chunk)]);
      EXPECT_EQ(begins[static_cast<std::size_t>(chunk)], chunk == 0 ? 0 : ends[static_cast<std::size_t>(chunk - 1)]);
    }
    if (c.chunks > 0) {
      EXPECT_EQ(ends.back(), c.count);
    }
  }
}

TEST_F(ParallelForTest, ChunksRunOnSeparateThreadsTheFirstOnTheCaller) {
  SetWorkerLimit(2);
  std::thread::id ids[2];
  ParallelFor(2, 1, [&](std::int64_t, std::int64_t, int chunk) { ids[chunk] = std::this_thread::get_id(); });
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_NE(ids[1], ids[0]);
}

}  // namespace
}  // namespace platform
