#include "platform/fork_child.h"

namespace platform {

void OnFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace platform
