#pragma once

namespace unmix {

// How a run of the engine on a caller's data ended, beside the program's
// status: the library hands it on as its outcome.
enum class RunEnd {
  kDone,         // the run went through (its status may still be -1, as the program's)
  kRefused,      // an argument or size no run can take; its line was printed
  kOutOfMemory,  // memory ran out
  kEngineFault   // a fault of the engine's
};

}  // namespace unmix
