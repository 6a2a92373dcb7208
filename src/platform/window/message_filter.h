#pragma once

// The process's wait on a pending outgoing call before the user would be
// prompted. There is no COM on Linux, so the value is only kept, for the
// day a Windows backend hands it to its message filter.

#include <cstdint>

namespace platform {

void SetMessageFilterTimeout(std::uint32_t milliseconds);
// 0 until set.
std::uint32_t MessageFilterTimeout();

}  // namespace platform
