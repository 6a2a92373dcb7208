#include <csignal>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/process_command_line.h"
#include "unmix/driver/run.h"
#ifdef _WIN32
#include "platform/received_command_line.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::wstring commandLine = platform::ReceivedCommandLine();
#else
  // A file-size limit must show as a failed write, not kill the run midway.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the messages that goes away (`| head`) must not end the run
  // before its files are written, nor a pipe given as an output file: a
  // write then fails like any other.
  std::signal(SIGPIPE, SIG_IGN);
  const std::wstring commandLine = platform::JoinCommandLine(argc, argv);
#endif
  unmix::RunEnvironment env{platform::StdConsole(), platform::RealFiles()};
  const int status = unmix::RunUnmix(commandLine, env);
  env.console.Flush();
  return status;
}
