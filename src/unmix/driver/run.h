#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "unmix/core/unmix_params.h"

namespace platform {
class Console;
class FileSystem;
}  // namespace platform

namespace unmix {

// What a run takes from its surroundings.
struct RunEnvironment {
  platform::Console& console;
  platform::FileSystem& files;
  // Memory the run may plan on; 0 asks the system.
  std::uint64_t memoryBytes = 0;
};

// One whole run of the unmixing program on `commandLine` (the full line,
// beginning with the process name). Returns the exit status, 0 or -1.
[[nodiscard]] int RunUnmix(std::wstring_view commandLine, RunEnvironment& env);

// Why the sizes of `params` (after the command line) cannot make a run, as
// one message line; empty when they can. `memoryBytes` is what may be used.
std::string CheckRunSizes(const UnmixParams& params, std::uint64_t memoryBytes);

// Bytes the run needs at its peak for these sizes, or UINT64_MAX on overflow.
std::uint64_t PeakMemoryBytes(const UnmixParams& params);

}  // namespace unmix
