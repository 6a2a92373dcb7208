#include "platform/program_start.h"
#include "platform/received_command_line.h"

namespace platform {

std::wstring StartProgram(int, char**) { return ReceivedCommandLine(); }

}  // namespace platform
