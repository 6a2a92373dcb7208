#pragma once

// The process's wait on a pending outgoing call before the user would be
// prompted. There is no COM on Linux, so there the value is only kept; on
// Windows it goes to the process's IMessageFilter.

#include <cstdint>

namespace platform {

void SetMessageFilterTimeout(std::uint32_t milliseconds);
// 0 until set.
std::uint32_t MessageFilterTimeout();
#if defined(_WIN32)
// True once the filter is the thread's COM message filter.
bool MessageFilterRegistered();
#endif

}  // namespace platform
