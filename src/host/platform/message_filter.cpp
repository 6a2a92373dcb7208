#include "host/platform/message_filter.h"

namespace platform {
namespace {
std::uint32_t gTimeout = 0;
}  // namespace

void SetMessageFilterTimeout(std::uint32_t milliseconds) { gTimeout = milliseconds; }
std::uint32_t MessageFilterTimeout() { return gTimeout; }

}  // namespace platform
