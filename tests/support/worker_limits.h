#pragma once

// Worker counts the parallel passes are held to their one-thread results
// with: one, and two and three, which split the passes into even and uneven
// runs.

#include <string>

#include <gtest/gtest.h>

#include "platform/parallel.h"

namespace test_support {

inline constexpr int kWorkerLimits[] = {1, 2, 3};

// Worker threads of the parallel passes while the object lives.
class ScopedWorkerLimit {
 public:
  explicit ScopedWorkerLimit(int limit) { platform::SetWorkerLimit(limit); }
  ScopedWorkerLimit(const ScopedWorkerLimit&) = delete;
  ScopedWorkerLimit& operator=(const ScopedWorkerLimit&) = delete;
  ~ScopedWorkerLimit() { platform::SetWorkerLimit(0); }
};

// Runs `check` once per worker limit, with that limit set.
template <typename Check>
void ForEachWorkerLimit(Check&& check) {
  for (const int workers : kWorkerLimits) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const ScopedWorkerLimit limit(workers);
    check();
  }
}

}  // namespace test_support
