#include "platform/parallel.h"
#include "platform/parallel_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

class ParallelForTest : public ::testing::Test {
 protected:
  // The limit outlives a test, so it is set back here, which also happens after a failed ASSERT.
  void TearDown() override { SetWorkerLimit(0); }
};

TEST_F(ParallelForTest, ChunksCoverTheRangeOnceInOrder) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::int64_t grain;
    int workers;
    // The worker count, lowered so that each chunk gets at least grain items: 10 items with grain
    // 6 make one chunk, 18 make three, and no items make none.
    int chunks;
  };
  const Case cases[] = {
      {"one_worker", 1000, 1, 1, 1},       {"two_workers", 1001, 1, 2, 2},          {"grain_limits", 10, 6, 4, 1},
      {"grain_allows_three", 18, 6, 4, 3}, {"more_workers_than_items", 3, 1, 8, 3}, {"empty", 0, 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWorkerLimit(c.workers);
    ASSERT_EQ(ChunkCount(c.count, c.grain), c.chunks);
    // Atomic because a faulty split could let two threads count the same item. The begins and ends
    // need no such care, as each chunk writes only its own element.
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.count));
    // A chunk that never ran keeps -1 in both vectors and fails the begin-before-end check.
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
      // Each chunk starts where the one before it ended, so gaps, overlaps and a changed order all
      // show.
      EXPECT_EQ(begins[static_cast<std::size_t>(chunk)], chunk == 0 ? 0 : ends[static_cast<std::size_t>(chunk - 1)]);
    }
    if (c.chunks > 0) {
      EXPECT_EQ(ends.back(), c.count);
    }
  }
}

// Each chunk waits until the other has started: run one after the other,
// they would each give up after the timeout instead.
TEST_F(ParallelForTest, ChunksRunSideBySide) {
  SetWorkerLimit(2);
  for (int pass = 0; pass < 50; ++pass) {
    std::atomic<int> started{0};
    bool metTheOther[2] = {false, false};
    ParallelFor(2, 1, [&](std::int64_t, std::int64_t, int chunk) {
      ++started;
      // Bounds the wait, so that a serial run fails the test instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      metTheOther[chunk] = started.load() == 2;
    });
    ASSERT_TRUE(metTheOther[0] && metTheOther[1]) << "pass " << pass;
  }
}

// A pass started from inside a chunk runs all its chunks on that chunk's
// thread, in order, instead of waiting for threads the outer pass holds.
TEST_F(ParallelForTest, APassInsideAChunkRunsOnItsThread) {
  SetWorkerLimit(3);
  std::vector<std::int64_t> inner[3];
  std::thread::id outerThread[3];
  std::vector<std::thread::id> innerThreads[3];
  ParallelFor(3, 1, [&](std::int64_t, std::int64_t, int chunk) {
    const auto c = static_cast<std::size_t>(chunk);
    outerThread[c] = std::this_thread::get_id();
    ParallelFor(30, 1, [&](std::int64_t begin, std::int64_t end, int) {
      // Appends without a lock, which works only because the whole inner pass stays on the thread
      // of its outer chunk.
      for (std::int64_t i = begin; i < end; ++i) inner[c].push_back(i);
      innerThreads[c].push_back(std::this_thread::get_id());
    });
  });
  for (std::size_t c = 0; c < 3; ++c) {
    ASSERT_EQ(inner[c].size(), 30u);
    for (std::size_t i = 0; i < inner[c].size(); ++i) EXPECT_EQ(inner[c][i], static_cast<std::int64_t>(i));
    for (const std::thread::id id : innerThreads[c]) EXPECT_EQ(id, outerThread[c]);
  }
}

// Passes follow each other closely, with waiting threads woken late or
// early: every chunk of every pass runs exactly once, within its pass.
TEST_F(ParallelForTest, ManyShortPassesEachRunEveryChunkOnce) {
  for (const int workers : {2, 4}) {
    SetWorkerLimit(workers);
    for (int pass = 0; pass < 2000; ++pass) {
      // Made anew for each pass, so a chunk that ran twice or not at all shows in the pass it
      // belongs to. With grain 1 and as many items as workers, each chunk has one item.
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(workers));
      ParallelFor(workers, 1, [&](std::int64_t, std::int64_t, int chunk) { ++runs[static_cast<std::size_t>(chunk)]; });
      for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << "pass " << pass;
    }
  }
}

TEST_F(ParallelForTest, BestOfChunksKeepsTheEarliestOfEqualBestsWhateverTheWorkers) {
  // Values with ties spread over the range: the best value, 9, occurs at 7,
  // 40 and 93, so every split must still answer with index 7.
  std::vector<int> values(100);
  // The remainder is at most 10, so the 11 planted at three places below is the largest value.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 37) % 11);
  values[7] = values[40] = values[93] = 11;
  struct Best {
    // Below every value in the table, so the first item of a chunk replaces it.
    int value = -1;
    std::int64_t index = -1;
  };
  for (int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE(workers);
    SetWorkerLimit(workers);
    const Best best = BestOfChunks(
        static_cast<std::int64_t>(values.size()), 10, Best{},
        [&](std::int64_t begin, std::int64_t end, Best& chunkBest) {
          // The strict comparison keeps the first of equals within a chunk, and the merge does the
          // same between chunks. With a split at 50, the chunks report 7 and 93; 11 > 11 is false,
          // so 7 stays.
          for (std::int64_t i = begin; i < end; ++i)
            if (values[static_cast<std::size_t>(i)] > chunkBest.value)
              chunkBest = {values[static_cast<std::size_t>(i)], i};
        },
        [](const Best& later, const Best& kept) { return later.value > kept.value; });
    EXPECT_EQ(best.value, 11);
    EXPECT_EQ(best.index, 7);
  }
}

TEST_F(ParallelForTest, BestOfChunksOfNothingIsTheStart) {
  // With no items the body must not run at all, and the start value 5 comes back untouched.
  const int best = BestOfChunks(
      0, 1, 5, [](std::int64_t, std::int64_t, int&) { FAIL(); }, [](int later, int kept) { return later > kept; });
  EXPECT_EQ(best, 5);
}

// A cancelled call ends at a pass, never inside one: no body sees the throw,
// a pass inside a body is not cut short, and threads without the flag
// (another caller's) never stop.
TEST_F(ParallelForTest, ACancelledThreadStopsAtItsNextPassAndOnlyThere) {
  SetWorkerLimit(4);
  std::atomic<bool> cancel{false};
  std::atomic<int> ran{0};
  bool nestedWhole = true;
  {
    ScopedCancellation cancellable(cancel);
    ParallelFor(8, 1, [&](std::int64_t, std::int64_t, int) { ++ran; });
    EXPECT_EQ(ran.load(), 4);
    // Set inside a pass: the pass and a pass within its body finish, and
    // the throw comes when the outer pass ends.
    EXPECT_THROW(ParallelFor(8, 1,
                             [&](std::int64_t, std::int64_t, int chunk) {
                               if (chunk == 0) {
                                 cancel = true;
                                 std::atomic<int> inner{0};
                                 ParallelFor(100, 1, [&](std::int64_t b, std::int64_t e, int) {
                                   inner += static_cast<int>(e - b);
                                 });
                                 nestedWhole = inner == 100;
                               }
                               ++ran;
                             }),
                 Cancelled);
    EXPECT_TRUE(nestedWhole);
    EXPECT_EQ(ran.load(), 8);
    // Set: no further pass starts.
    EXPECT_THROW(ParallelFor(8, 1, [&](std::int64_t, std::int64_t, int) { ++ran; }), Cancelled);
    EXPECT_THROW(ThrowIfCancelled(), Cancelled);
    EXPECT_EQ(ran.load(), 8);
    // Pieces stop being handed out, and the pass throws.
    std::atomic<int> pieces{0};
    cancel = false;
    EXPECT_THROW(ParallelPieces(1000, 1,
                                [&](std::int64_t, std::int64_t, std::int64_t) {
                                  if (++pieces == 10) cancel = true;
                                }),
                 Cancelled);
    EXPECT_LT(pieces.load(), 1000);
    cancel = true;
    // Another thread's passes go on.
    std::thread other([&] { ParallelFor(8, 1, [&](std::int64_t, std::int64_t, int) { ++ran; }); });
    other.join();
    EXPECT_EQ(ran.load(), 12);
  }
  // Outside the scope nothing is cancelled.
  EXPECT_NO_THROW(ParallelFor(8, 1, [&](std::int64_t, std::int64_t, int) { ++ran; }));
  EXPECT_NO_THROW(ThrowIfCancelled());
}

#ifndef _WIN32
// A child forked while another thread is inside a pass has none of the
// pool's threads: its own passes must still run, on a pool of its own.
TEST_F(ParallelForTest, AChildForkedDuringAPassRunsItsOwnPasses) {
  SetWorkerLimit(4);
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread busy([&] {
    ParallelFor(4, 1, [&](std::int64_t, std::int64_t, int) {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every chunk taken
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a child that hangs ends by the alarm's signal
    // Each chunk waits for all four: only chunks side by side meet (the
    // parent's pool, busy and without threads here, would run them in turn).
    std::atomic<int> arrived{0};
    std::atomic<bool> met{true};
    ParallelFor(4, 1, [&](std::int64_t, std::int64_t, int) {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (arrived < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (arrived < 4) met = false;
    });
    ::_exit(arrived == 4 && met ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  release = true;
  busy.join();
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace platform
