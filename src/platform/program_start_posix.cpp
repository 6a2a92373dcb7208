#include <csignal>

#include "platform/process_command_line.h"
#include "platform/program_start.h"

namespace platform {

std::wstring StartProgram(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return JoinCommandLine(argc, argv);
}

}  // namespace platform
