#include "platform/console.h"

#include <cstdio>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace platform {
namespace {

// Plain static storage, so it outlives every destructor: stdout is flushed
// from it after they have run. 64 KiB: larger pieces go straight to the
// file, and every fresh page of a larger buffer would cost a fault the
// first time it fills.
char stdoutBuffer[1 << 16];

class StdoutConsole : public Console {
 public:
  // A run may print hundreds of thousands of short lines: into a file or a
  // pipe a large buffer turns them into a few large writes. A terminal keeps
  // its line buffering. Set before the first output.
  StdoutConsole() {
#if defined(__unix__)
    // glibc ignores the size unless it is given the buffer itself.
    if (isatty(fileno(stdout)) == 0) std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
#endif
  }
  void Write(std::string_view utf8) override { std::fwrite(utf8.data(), 1, utf8.size(), stdout); }
  void Flush() override { std::fflush(stdout); }
};

}  // namespace

Console& StdConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace platform
