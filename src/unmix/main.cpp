#include "platform/console.h"
#include "platform/files.h"
#include "platform/program_start.h"
#include "unmix/driver/run.h"

int main(int argc, char** argv) {
  const std::wstring commandLine = platform::StartProgram(argc, argv);
  unmix::RunEnvironment env{platform::StdConsole(), platform::RealFiles()};
  const int status = unmix::RunUnmix(commandLine, env);
  env.console.Flush();
  return status;
}
