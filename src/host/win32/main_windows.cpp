// Brisvane: gives the microscope's control panel a fixed top-level window.

#include <windows.h>

#include "host/win32/brisvane_app_windows.h"

int main() { return host::RunBrisvane(host::CommandText(GetCommandLineW()), host::BrisvaneOptions{}); }
