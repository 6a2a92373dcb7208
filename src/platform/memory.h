#pragma once

#include <cstdint>

namespace platform {

// Bytes of memory a new allocation can still be backed by (free memory plus
// what the system can reclaim, plus free swap), or 0 when it cannot be told.
std::uint64_t AvailableMemoryBytes();

}  // namespace platform
