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

// A count with its noun, singular for exactly one: "1 channel", "2 channels".
std::string CountOf(long long count, std::string_view noun);

// Writes UTF-8 text to the console of the current run.
void PrintMessage(std::string_view text);

// Routes PrintMessage to `console` for the lifetime of the object (a run, or
// a test that captures the output); the previous console comes back after.
class ScopedMessageConsole {
 public:
  explicit ScopedMessageConsole(platform::Console& console);
  ScopedMessageConsole(const ScopedMessageConsole&) = delete;
  ScopedMessageConsole& operator=(const ScopedMessageConsole&) = delete;
  ~ScopedMessageConsole();

 private:
  platform::Console* previous_;
};

}  // namespace unmix
