#pragma once

// The whole program run on Windows: splash, main window, message loop, on
// real windows. Returns the exit status (0, or 1 after an error nobody
// trapped).

#include <string>

namespace host {

struct BrisvaneOptions {
  std::string lockFolder;  // empty: the session's namespace
  std::string lockName = "Brisvane";
};

// `commandText` is what follows the program name on its command line.
int RunBrisvane(const std::string& commandText, const BrisvaneOptions& options);

// The argument text of a command line as Windows gives it: what follows the
// program name (quoted or not) and the blanks after it, as UTF-8.
std::string CommandText(const std::wstring& commandLine);

}  // namespace host
