#pragma once

#include <string>
#include <string_view>

namespace platform {
class Console;
}

namespace unmix {

// Every message of a run goes to standard output through this one path, in
// the order the run produces it.
constexpr char kLuErrorY[] = "L-U Decomposition Error (sol_Y).\n";
constexpr char kLuErrorX[] = "L-U Decomposition Error (sol_X).\n";
// Memory ran out after the run began: it ends with this line and -1, and
// writes nothing, so an earlier file of the output's name stays as it was.
constexpr char kOutOfMemoryForRun[] = "not enough memory to complete the run\n";
// Any other exception out of a stage or a library: a fault of ours, but the
// run still ends with a line and -1 rather than an abort.
constexpr char kInternalError[] = "the run stopped on an unexpected internal error\n";

// A count with its noun, singular for exactly one: "1 channel", "2 channels".
std::string CountOf(long long count, std::string_view noun);

// Writes UTF-8 text to the console of the current run.
void PrintMessage(std::string_view text);

// Prints `text`, a stage's line on where memory ran out, and marks the run
// as failed for want of memory: a stage that goes on without the tables it
// was refused leaves zeros that are no finding about the data, so the driver
// must not write them. Any thread may call it.
void PrintOutOfMemory(std::string_view text);

// Whether PrintOutOfMemory was called since the current console was set.
[[nodiscard]] bool MemoryRanOut();

// Routes PrintMessage to `console` for the lifetime of the object (a run, or
// a test that captures the output), with a fresh MemoryRanOut; the previous
// console and mark come back after.
class ScopedMessageConsole {
 public:
  explicit ScopedMessageConsole(platform::Console& console);
  ScopedMessageConsole(const ScopedMessageConsole&) = delete;
  ScopedMessageConsole& operator=(const ScopedMessageConsole&) = delete;
  ~ScopedMessageConsole();

 private:
  platform::Console* previous_;
  bool previousRanOut_;
};

}  // namespace unmix
