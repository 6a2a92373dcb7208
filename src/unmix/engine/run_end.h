#pragma once

#include "unmix/core/messages.h"

namespace unmix {

// How a run of the engine on a caller's data ended, beside the program's
// status: the library hands it on as its outcome.
enum class RunEnd {
  kDone,         // the run went through (its status may still be -1, as the program's)
  kRefused,      // an argument or size no run can take; its line was printed
  kOutOfMemory,  // memory ran out
  kEngineFault   // a fault of the engine's
};

// How a run on `messages` ends: one that went through, or ran out of memory,
// after a stage marked the sink for want of memory ends with the program's
// line for it and kOutOfMemory, its tables being no finding.
inline RunEnd Finished(RunEnd end, MessageSink& messages) {
  if ((end == RunEnd::kDone || end == RunEnd::kOutOfMemory) && messages.RanOut()) {
    messages.Print(kOutOfMemoryForRun);
    return RunEnd::kOutOfMemory;
  }
  return end;
}

}  // namespace unmix
