#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "view/view_options.h"
#include "view/view_run.h"

int main(int argc, char** argv) {
  // A file-size limit or a reader of the messages that went away must end
  // in a failed write with its message, not in death by signal.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  view::ViewOptions options = view::DefaultViewOptions();
  std::string error;
  if (view::ParseViewOptions(std::vector<std::string>(argv + 1, argv + argc), options, error) != 0) {
    std::cout << error;
    return 1;
  }
  if (options.help) {
    std::cout << view::kHelpText;
    return 0;
  }
  const int status = view::RunView(options, std::cout);
  std::cout.flush();
  return status;
}
