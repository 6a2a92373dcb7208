/*
 * Formats counts and sends message text to a shared current console, or the standard one when none
 * is set.
 */
#include "unmix/driver/messages.h"

#include "platform/console.h"

namespace unmix {
namespace {
platform::Console* current = nullptr;
}

std::string CountOf(long long count, std::string_view noun) {
  std::string text = std::to_string(count) + " ";
  text += noun;
  // Zero takes the plural too: 0 with "channel" gives "0 channels".
  if (count != 1) text += "s";
  return text;
}

void PrintMessage(std::string_view text) {
  (current != nullptr ? *current : platform::StdConsole()).Write(text);
}

// Each object keeps the pointer it replaced, so nested scopes must end in reverse order.
ScopedMessageConsole::ScopedMessageConsole(platform::Console& console) : previous_(current) { current = &console; }

ScopedMessageConsole::~ScopedMessageConsole() { current = previous_; }

}  // namespace unmix
