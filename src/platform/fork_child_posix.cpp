#include <pthread.h>

#include "platform/fork_child.h"

namespace platform {

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) { ::pthread_atfork(prepare, parent, child); }

}  // namespace platform
