// Brisvane: gives the microscope's control panel a fixed top-level window.

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <string>

#include <unistd.h>

#include "host/brisvane_app.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(gSignalPipe[1], &byte, 1);
}

// A session ending sends SIGTERM: close the windows the ordinary way, so the
// main window unhooks its tracker as on any other close.
void CloseWindowsOnTerminate() {
  if (pipe(gSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(gSignalPipe[0], &byte, 1);
    QApplication::closeAllWindows();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Taken before Qt removes its own options from argv.
  const std::string commandText = host::CommandText(argc, argv);
  QApplication app(argc, argv);
  CloseWindowsOnTerminate();
  host::BrisvaneOptions options;
  options.controlFolder = QApplication::applicationDirPath();
  return host::RunBrisvane(commandText, options);
}
