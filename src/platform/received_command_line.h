#pragma once

#include <string>

namespace platform {

// The command line exactly as this Windows process received it
// (GetCommandLineW): the program name as the caller wrote it, then the
// arguments with their quotes, unsplit.
std::wstring ReceivedCommandLine();

}  // namespace platform
