/*
 * Copies the process's raw command line into a string, empty when null.
 */
#include <windows.h>

#include "platform/received_command_line.h"

namespace platform {

std::wstring ReceivedCommandLine() {
  const wchar_t* line = ::GetCommandLineW();
  return line != nullptr ? std::wstring(line) : std::wstring();
}

}  // namespace platform
