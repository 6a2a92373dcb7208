#pragma once

#include <string>

namespace platform {

// What a console program's start needs of the system: its command line as
// one wide string beginning with the program's name (on Windows exactly as
// received, elsewhere joined from `argv` as process_command_line.h says).
// On POSIX systems it also keeps two signals from ending the run midway: a
// file-size limit shows as a failed write, and a reader of the messages that
// goes away (`| head`), or a pipe given as an output file, makes a write
// fail like any other.
std::wstring StartProgram(int argc, char** argv);

}  // namespace platform
