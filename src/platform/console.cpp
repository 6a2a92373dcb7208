#include "platform/console.h"

#include <cstdio>

namespace platform {
namespace {

class StdoutConsole : public Console {
 public:
  void Write(std::string_view utf8) override { std::fwrite(utf8.data(), 1, utf8.size(), stdout); }
  void Flush() override { std::fflush(stdout); }
};

}  // namespace

Console& StdConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace platform
