#pragma once

namespace platform {

// Handlers around every later fork() of the process (POSIX; Windows has no
// fork, and there this does nothing): `prepare` in the forking thread before
// it, `parent` and `child` after it, each in its process; any may be null.
// The child has only the forking thread, so what other threads held at that
// moment (a lock, a pass of the worker pool) must be kept whole by `prepare`
// or made fresh by `child`.
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace platform
