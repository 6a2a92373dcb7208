#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace unmix
