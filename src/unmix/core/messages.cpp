#include "unmix/core/messages.h"

#include <atomic>

#include "platform/console.h"

namespace unmix {
namespace {
platform::Console* current = nullptr;
std::atomic<bool> ranOut{false};
}

std::string CountOf(long long count, std::string_view noun) {
  std::string text = std::to_string(count) + " ";
  text += noun;
  if (count != 1) text += "s";
  return text;
}

void PrintMessage(std::string_view text) {
  (current != nullptr ? *current : platform::StdConsole()).Write(text);
}

void PrintOutOfMemory(std::string_view text) {
  ranOut.store(true);
  PrintMessage(text);
}

bool MemoryRanOut() { return ranOut.load(); }

ScopedMessageConsole::ScopedMessageConsole(platform::Console& console)
    : previous_(current), previousRanOut_(ranOut.exchange(false)) {
  current = &console;
}

ScopedMessageConsole::~ScopedMessageConsole() {
  current = previous_;
  ranOut.store(previousRanOut_);
}

}  // namespace unmix
