#pragma once

// The whole program run: splash, main window, event loop. Needs a
// QApplication; returns the exit status (0, or 1 after an error nobody
// trapped).

#include <QString>
#include <string>

namespace host {

struct BrisvaneOptions {
  QString controlFolder;   // where the control library is looked for
  std::string lockFolder;  // empty: the user's session folder
  std::string lockName = "Brisvane.lock";
};

// `commandText` is what follows the program name on its command line.
int RunBrisvane(const std::string& commandText, const BrisvaneOptions& options);

// SIGTERM, SIGINT and SIGHUP (the session or terminal ending) close the
// windows the ordinary way, so the main window unhooks its tracker and the
// program ends with status 0. Needs a QApplication; set up once.
void CloseWindowsOnSignals();

// The argument text: the arguments joined by single blanks, as typed.
std::string CommandText(int argc, const char* const* argv);

}  // namespace host
