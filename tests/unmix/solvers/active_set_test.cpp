#include "unmix/solvers/active_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/console.h"
#include "platform/parallel.h"
#include "support/solver_case.h"
#include "unmix/core/messages.h"

namespace unmix {
namespace {

// A chunk that runs out of memory (a message log that cannot grow) must not
// take the process down from a worker thread: the other chunks finish, the
// caller gets the exception, and no chunk's messages are printed.
TEST(RunPassesInChunks, ExceptionOfAChunkReachesTheCallerAfterTheOthersFinish) {
  test_support::ScopedWorkerLimit limit(3);
  ASSERT_EQ(platform::ChunkCount(300, 100), 3);
  platform::StringConsole console;
  MessageSink sink(console);
  std::atomic<int> finished{0};
  const ChunkPass pass = [&](std::int64_t, std::int64_t, int chunk, ActiveSetPasses& passes) {
    passes.messages().Add(kLuErrorY);
    if (chunk == 1) throw std::bad_alloc();
    ++finished;
    return passes.components();
  };
  EXPECT_THROW(RunPassesInChunks(ActiveSetPasses(2), 300, 100, pass, sink), std::bad_alloc);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace unmix
