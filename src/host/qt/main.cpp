// Brisvane: gives the microscope's control panel a fixed top-level window.

#include <QApplication>
#include <string>

#include "host/qt/brisvane_app.h"

int main(int argc, char* argv[]) {
  // Taken before Qt removes its own options from argv.
  const std::string commandText = host::CommandText(argc, argv);
  QApplication app(argc, argv);
  host::CloseWindowsOnSignals();
  host::BrisvaneOptions options;
  options.controlFolder = QApplication::applicationDirPath();
  return host::RunBrisvane(commandText, options);
}
